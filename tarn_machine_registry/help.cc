/*
 * Supplies the two fixed texts that the command line prints on request, each built from string
 * literals and returned as a fresh std::string. The version and the default key path are macros
 * set between the literals when the program is built, so changing either takes a rebuild. The two
 * functions share no state and may be called in any order. The help text is kept by hand: nothing
 * here ties its options, verdicts and exit statuses to the code that parses or carries them out,
 * so a change there has to be copied into the text as well.
 */
#include "tarn_machine_registry/help.h"

namespace tarn::registry_tool {

// The literal, TARN_VERSION and the line feed are joined into one literal during translation,
// which works only while the macro expands to a quoted string. A bare number such as 1.2 or the
// name of a variable would not compile. With the macro defined as "1.2" the result is
// "tarn_machine_registry 1.2" and a line feed. The space before the version belongs to the first
// literal, so the macro needs none of its own.
std::string VersionText() { return "tarn_machine_registry " TARN_VERSION "\n"; }

// The text is three adjacent literals that the compiler joins: a raw string up to the default key
// path, TARN_DEFAULT_KEY_FILE, and a second raw string that opens with the full stop after the
// path. The macro must therefore expand to a quoted string. It is the built-in path that gets
// printed, whatever the environment holds: $TARN_MACHINE_ID_KEY_FILE is only named here, not
// looked up. The line holding the path grows with its length, since no code wraps the text again.
std::string HelpText() {
  return R"(Usage: tarn_machine_registry [--db PATH] [--key-file PATH]... [--json]
                             [--match any|all] COMMAND [ARGS]

Keeps a registry of the machines whose codes tarn_machine_id printed: is
this code a machine seen before, under which label, and what changed?

Commands:
  enroll LABEL CODE  Record a code under a label (a host name, a customer's
                     machine name: 1 to 200 bytes of UTF-8, no control or
                     invisible format characters, no white space at either
                     end, no "#" at the start).
  enroll             The same for each line "LABEL CODE" of standard input
                     (the code is the last word of the line; empty lines
                     and lines starting with "#" are skipped).
    --replace          The label moves to the code's machine (a hardware
                       swap) where it held another one.
    --allow-duplicate  Accept a machine that is already enrolled under
                       another label.
  check CODE...      The same decision as enroll, writing nothing; without
                     CODE, one code per line of standard input (the last
                     word of the line).
  show LABEL         The label's machine and its last observation.
  history LABEL      Every observation under the label, in order.
  list               Every label with its machine.
  duplicates         Groups of labels whose machines share an identifying
                     element: clones and double enrolments.
  forget LABEL       Remove the label, its machine and its observations.
                     Its licences are kept, tied to no machine. Refused
                     while it holds licences neither expired nor revoked:
    --revoke-licences  Revoke them, and forget it.
  export             Write the whole registry as JSON Lines (its machines,
                     observations and licences; not the service's tokens
                     or audit log).
  import             Read an export from standard input into an empty
                     registry.

Licences (signed with an Ed25519 private key, checked on the host by
tarn_machine_licence):
  licence issue LABEL --signing-key FILE --product NAME
          (--days N | --expires YYYY-MM-DD | --perpetual)
          [--not-before YYYY-MM-DD] [--feature NAME[=VALUE]]...
          [--match any|all] [--allow-duplicate] [--passphrase-file FILE]
                     Sign a licence bound to the identifying elements of
                     the label's machine, write it to standard output and
                     record it. --days counts from --not-before (default:
                     now); --expires ends it at the end of that day (UTC).
                     Refused for a label not enrolled, a machine with no
                     identifying element, and one that shares an element
                     with another label unless --allow-duplicate.
  licence list [LABEL]
                     Every licence issued (to the label's machine): id,
                     label, product, issued, expires, state (valid,
                     expired, revoked); --json for JSON Lines.
  licence show ID    Write the licence file again, byte for byte.
  licence revoke ID  Record the licence as revoked.
  licence revocations --signing-key FILE [--passphrase-file FILE]
                     Write the signed list of the revoked licences not
                     expired (at most 100000).
  The key file must be readable by its owner only. An encrypted key's
  passphrase is read from the first line of --passphrase-file, or asked on
  the terminal; never from the command line. The key is never stored: the
  registry keeps its key id.

The service (tarn_machine_registryd):
  token add NAME --scope SCOPE[,SCOPE]...
                     Make a bearer token for the service and write it to
                     standard output, once: the registry keeps only its
                     SHA-256. Scopes: enroll, check, read, licence. NAME is
                     1 to 64 of A-Z a-z 0-9 . _ -, and is never reused.
  token list         Every token: name, scopes, when made and revoked
                     (--json for JSON Lines); never the token.
  token revoke NAME  The token no longer lets anyone in.
  audit [--since TIME]
                     Every write recorded (by the service and by forget,
                     licence and token commands): time, action, subject,
                     detail, token name, remote address, request id; from
                     TIME (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, UTC) on.

Options:
  --db PATH        The registry file. Default: $TARN_MACHINE_REGISTRY_DB
                   when set and not empty, else $XDG_DATA_HOME/tarn/
                   machines.db, else ~/.local/share/tarn/machines.db. It is
                   created (mode 0600, new folders 0700) by enroll and
                   import; the other commands never create it. A
                   postgresql:// or postgres:// URI (libpq's, the scheme in
                   any case) names a PostgreSQL database instead; its
                   tables are created by enroll and import. Other
                   connection strings (key=value, other schemes) are
                   refused.
  --key-file PATH  A key to open codes with, as for tarn_machine_id_open:
                   give it several times for a key ring, tried in order.
                   Default: $TARN_MACHINE_ID_KEY_FILE when set and not
                   empty, else )" TARN_DEFAULT_KEY_FILE R"(.
  --json           One JSON object per line (JSON Lines).
  --match any|all  When a code is a known machine: "any" (the default) when
                   one identifying element is equal, "all" when every
                   identifying element present on both sides is equal.
  --help, --version

Identifying elements: the product identifier, unless it is empty, "error"
or a placeholder UUID that many machines share; the hardware address,
unless it is empty, all zero, multicast or locally administered. The
internal and external addresses never identify a machine; they are
recorded and reported as changes.

Verdicts:
  new          enroll: an unknown machine under a free label; recorded.
  seen         enroll: the label's own machine; recorded, with what changed.
  conflict     enroll: the machine is enrolled under another label
               (other_label); refused unless --allow-duplicate.
  label-taken  enroll: the label holds a different machine; refused unless
               --replace.
  ambiguous    The code matches two different machines (one's product
               identifier, another's hardware address): a clone. Always
               refused.
  no-identity  No element of the code identifies a machine. Refused.
  unopened     The code does not open under the key ring; the reason says
               why. Nothing recorded.
  known        check: a known machine, with its label.
  unknown      check: no known machine.

JSON fields: label, verdict, recorded (enroll), matched and changed (arrays
of element names), other_label, key_file, reason, product_id,
hardware_address, internal_address, external_address, warnings,
other_labels (every other label sharing an element). A refused line of
standard input has verdict "refused", its reason and its line. Element
texts carry one byte per character (\u0080 to \u00ff for bytes from 0x80
up), as in tarn_machine_id_open --json; labels are UTF-8.

Exit status:
  0  every code got the outcome asked for (recorded; known for check)
  1  some code was refused or, for check, is not known; a label not found
     (a licence or a forget refused, a licence id not found: nothing
     recorded)
  2  usage error, no key could be loaded (or the signing key), the
     registry cannot be opened, read or written, or reading input or
     writing output failed
Nothing but the name of a key file is ever stored.
)";
}

}  // namespace tarn::registry_tool
