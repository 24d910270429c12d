#!/usr/bin/env bash
# Installs what is missing, builds tarn_machine_id and runs it once.
# When no sealing key is deployed, makes a throwaway one for this run inside
# the build folder; the tool itself never writes a key.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarn_machine_id >/dev/null

# The default the build was configured with, as the tool itself falls back.
default_key=$(sed -n 's/^TARN_DEFAULT_KEY_FILE:[A-Z]*=//p' build/CMakeCache.txt)
key_file=${TARN_MACHINE_ID_KEY_FILE:-$default_key}
if [[ ! -r "$key_file" ]]; then
  key_file=$PWD/build/throwaway.key
  (umask 077 && openssl rand -base64 24 | tr -d '\n' >"$key_file")
  chmod 0600 "$key_file"
  echo "run: no sealing key deployed; using a throwaway key made for this run: $key_file" >&2
fi
TARN_MACHINE_ID_KEY_FILE=$key_file exec build/bin/tarn_machine_id
