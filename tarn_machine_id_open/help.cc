#include "tarn_machine_id_open/help.h"

namespace tarn::open_tool {

std::string HelpText() {
  return std::string("Usage: ") + std::string(kProgramName) +
         R"( [--key-file PATH]... [--json] [CODE...]

Opens machine codes printed by tarn_machine_id and says, for each one,
whether what came out is a machine code. Without CODE arguments it reads
standard input line by line, so both of these work:
  tarn_machine_id | tarn_machine_id_open
  tarn_machine_id_open < codes.txt          (one code per line)
Standard input is read as a stream: memory stays flat however long it is.

Options:
  --key-file PATH  Open with the sealing key in the file PATH. Give it several
                   times for a key ring (key rotation): each code is tried
                   under each key in the order given, and the first key under
                   which it opens to a well-formed machine code wins; the
                   result names that key file. Without this option the key
                   file is $TARN_MACHINE_ID_KEY_FILE when set and not empty,
                   else )" TARN_DEFAULT_KEY_FILE R"(. A key file holds exactly
                   32 printable ASCII characters, optionally followed by one
                   line break. A key file that cannot be loaded is reported
                   on standard error and left out of the ring.
  --json           Write one JSON object per code, one per line (JSON Lines).
  --help           Show this text and exit.
  --version        Show the version and exit.
  --               End of options: every later argument is a code. An
                   argument that begins with "-", is no option and holds at
                   least 22 characters, all of them base64 characters or
                   "=", is taken as a code even before "--".

Input:
  On standard input, empty lines and the report's label "machine code:" are
  skipped. A code broken over lines (by a mail program, say; up to 8 lines)
  is joined again: a line that holds nothing but base64 characters and no
  "=" is held back, unless it opened to a code that ends in an address, and
  a later line that does not open on its own is tried joined with it. Since
  any code followed by more bytes still opens, a join is taken only when its
  first line did not open on its own or was itself joined, or when only the
  join ends in an address. An empty line ends a join, and so does a pause
  in the typing when standard input is a terminal. A line longer than
  1048576 bytes is unreadable. A CODE argument may hold line breaks too.
  Surrounding white space and quotes (" ' ` and the typographic ones) are
  dropped without notice. These repairs are named in the result:
    padding       missing "=" padding was added
    alphabet      the standard base64 alphabet's "+" and "/" were read as
                  "-" and "_"
    line-breaks   the code was broken over lines, which were joined
  Spaces inside a code are not repaired.

Verdicts:
  opened                The code opened to a well-formed machine code: four
                        elements joined by "^" (split at the first three, as
                        only the external address may hold a "^"), where the
                        product identifier is not empty and holds no control
                        character but the tab, no space and no DEL; the
                        hardware address is empty or lowercase hexadecimal
                        pairs joined by ":"; the internal address is empty or
                        a dotted-decimal IPv4 address; the external element
                        may be anything.
  wrong key or damaged  The code decodes, but under no key opens to a machine
                        code; the reason says what was wrong under each key.
  unreadable            Not base64, or too short to hold an IV; the reason
                        says why.
  The sealed format has no integrity check. Damage confined to the external
  element (a code cut short near its end, say) still opens, and then shows
  as the warning external-not-address.

Warnings on an opened code:
  product-unreadable           The product identifier is "error": the tool
                               ran without the rights to read the product
                               UUID.
  product-placeholder          A product UUID that many machines share, in
                               any letter case: all zeros, all F,
                               03000200-0400-0500-0006-000700080009 (and
                               00020003-0004-0005-0006-000700080009),
                               12345678-1234-5678-90ab-cddeefaabbcc,
                               4c4c4544-0000-2010-8020-80c04f202020.
  product-not-uuid             The product identifier is not 8-4-4-4-12
                               hexadecimal digits.
  no-hardware-address          No hardware address.
  hardware-address-local       A six-byte hardware address that is locally
                               administered (random, or assigned by software
                               as for virtual interfaces).
  hardware-address-virtual     A six-byte hardware address in the range of a
                               well-known hypervisor: VMware (00:05:69,
                               00:0c:29, 00:1c:14, 00:50:56), VirtualBox
                               (08:00:27), Hyper-V (00:15:5d), Xen
                               (00:16:3e), Parallels (00:1c:42), QEMU/KVM
                               (52:54:00), Virtual PC (00:03:ff).
  no-internal-address          No internal address.
  internal-address-link-local  A link-local internal address (169.254.0.0/16).
  no-external-address          No external address: the host was offline.
  external-not-address         The external element is not a bare IPv4 or
                               IPv6 address (one trailing line break
                               allowed): an error page may have been sealed
                               in.

Text output: one block per code, each followed by an empty line.
  line 3: opened under key file "/etc/tarn/machine_id.key"
    repaired: "=" padding added
    machine code:     "4c4c4544-...^02:aa:bb:cc:dd:01^10.0.0.2^203.0.113.7"
    product id:       "4c4c4544-..."
    hardware address: "02:aa:bb:cc:dd:01"
    internal address: "10.0.0.2"
    external address: "203.0.113.7"
    warning: <plain words>
  A code that did not open gives "<source>: <verdict>: <reason>", the repairs
  made, if any, and its first 100 bytes as input. The source is "line N",
  "lines N-M" (joined) or "argument N" (its place on the command line,
  options counted). Texts stand in double quotes, with \" \\ \t \n \r, and
  \xNN for other control bytes, DEL and bytes from 0x80 up.

JSON output: one object per code and line, with these members in this order:
  source            "stdin" or "argument"
  index             its first line, or its place on the command line
  input             the code as given (joined lines with "\n" between them)
  verdict           "opened", "wrong key or damaged" or "unreadable"
  reason            why it did not open; null when it opened
  key_file          the key file it opened under; null when it did not open
  repairs           array of "padding", "alphabet", "line-breaks"
  machine_code      the opened text; null when it did not open
  product_id, hardware_address, internal_address, external_address
                    the four elements; null when it did not open
  warnings          array of {"id": <name above>, "text": <plain words>}
  Strings carry their bytes one by one: control characters are escaped, and
  each byte from 0x80 up is written as the escape of the code point of the
  same value (\u0080 to \u00ff), since the tool narrowed every character to
  one byte. Encoding a string as Latin-1 gives its bytes back.

Exit status:
  0  every code opened (also when there was none)
  1  some code did not open
  2  usage error, no key could be loaded, or reading input or writing output
     failed
Errors go to standard error. A key's content is never written anywhere.
)";
}

std::string VersionText() {
  return std::string(kProgramName) + " " TARN_VERSION "\n";
}

}  // namespace tarn::open_tool
