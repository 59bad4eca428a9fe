#!/usr/bin/env bash
# Fails when a data-layer module of the library includes a header of the bus
# client. The data layer (the PDS, configuration files, strings, the log,
# crypto, the character-set layer, timers, PDS text forms, status codes) is
# built below the bus and must stay usable without it.
#
#   bash scripts/check_layers.sh [ROOT]     (ROOT: the source tree; default ..)
#
# Checked: every file of kox/src/<data module>/ and the data layer's public
# headers. A bus header is any header of kox/src/<bus module>/ and the bus
# client's public headers (including the umbrella kox/kox.h and the internal
# headers under kox/internal/, except the C-boundary guard, which every
# layer's exported functions use and which needs only kox/log.h).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}

data_modules=(pds cfg csl log crypto charset timer pdstext status)
data_headers=(export pds status csl cfg timer log charset pds_text crypto)
bus_modules='sock|frame|session|request|post|init|ci|qos|client|dispatch|netid|tls|login|report|discovery|hub'
bus_headers='session|frame|request|sock|alarm|ci|qos|init|client|kox|dispatch|netid|tls|login|report|discovery|hub'

# Known exceptions, "file include" relative to kox/src: the character-set
# settings are fields of the process-wide client record, which the charset
# module reads and writes.
allowed=(
  "charset/charset.cc client/client.h"
  "charset/charset_c.cc client/client.h"
)

files=()
for m in "${data_modules[@]}"; do
  [[ -d "$root/kox/src/$m" ]] || { echo "check_layers: no kox/src/$m" >&2; exit 2; }
  files+=("$root/kox/src/$m")
done
for h in "${data_headers[@]}"; do
  files+=("$root/kox/include/kox/$h.h")
done

pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](($bus_modules)/[^\">]*|kox/($bus_headers)\\.h|kox/internal/[^\">]*)[\">]"
status=0
while IFS= read -r hit; do
  # hit: path:line:text
  path=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  header=$(sed -E 's/^[^"<]*["<]([^">]*)[">].*$/\1/' <<<"$text")
  relative=${path#"$root/kox/src/"}
  skip=0
  [[ "$header" == "kox/internal/c_boundary.h" ]] && continue
  for a in "${allowed[@]}"; do
    [[ "$a" == "$relative $header" ]] && skip=1
  done
  [[ $skip -eq 1 ]] && continue
  echo "${path#"$root/"}:$line: data layer includes bus header \"$header\"" >&2
  status=1
done < <(grep -rnHE --include='*.h' --include='*.cc' "$pattern" "${files[@]}" || true)
exit $status
