#!/usr/bin/env bash
# Layering check over the include lines and the DEPS lines of the module folders. The lower modules
# form a strict order, each using only those before it:
#   infra <- hiredis-wrapper <- core <- servers <- runtime <- {syncers, managers, remote}
# A header or source of one of them that includes a folder later in that order (or syncers/,
# managers/, remote/), or a module whose CMakeLists.txt names such a library in its DEPS, fails the
# check; so does any pair of runtime/ and servers/ that include each other. Run by CTest with the
# source directory as its only argument.
set -u

src=${1:?usage: check_layering.sh <source directory>}
cd "$src" || exit 2

chain=(infra hiredis-wrapper core servers runtime)
upper=" syncers managers remote "

rank_of() {
  local i
  for i in "${!chain[@]}"; do
    if [[ ${chain[$i]} == "$1" ]]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

fail=0
scanned=0
declare -A edges=()

for ((r = 0; r < ${#chain[@]}; r++)); do
  mod=${chain[$r]}
  if [[ ! -d $mod ]]; then
    echo "layering: module folder $mod/ is missing"
    fail=1
    continue
  fi
  # One "file:line:folder" row per include line that names a folder ("servers/x.h" or <servers/x.h>).
  while IFS=: read -r file line target; do
    scanned=$((scanned + 1))
    [[ $target == "$mod" ]] && continue
    edges["$mod>$target"]=1
    t=$(rank_of "$target")
    if ((t > r)) || [[ $upper == *" $target "* ]]; then
      echo "layering: $file:$line: $mod/ includes $target/, which comes after it"
      fail=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cc' --include='*.c' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][A-Za-z_-]+/' "$mod" |
           sed -E 's/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([A-Za-z_-]+)\/.*/\1:\2:\3/')

  # The module's own DEPS line names no library later in the order either.
  cml=$mod/CMakeLists.txt
  if [[ -f $cml ]]; then
    for ((t = r + 1; t < ${#chain[@]}; t++)); do
      lib=${chain[$t]//-/_}
      if grep -qE "ferrowd_module\([^)]*DEPS[^)]*[[:space:]]$lib([[:space:])]|$)" "$cml"; then
        echo "layering: $cml: $mod links $lib, which comes after it"
        fail=1
      fi
    done
    for lib in $upper; do
      if grep -qE "ferrowd_module\([^)]*DEPS[^)]*[[:space:]]$lib([[:space:])]|$)" "$cml"; then
        echo "layering: $cml: $mod links $lib, which comes after it"
        fail=1
      fi
    done
  fi
done

if [[ -n ${edges["runtime>servers"]:-} && -n ${edges["servers>runtime"]:-} ]]; then
  echo "layering: runtime/ and servers/ include each other"
  fail=1
fi

# A check that read nothing proves nothing (moved folders, a changed include style).
if ((scanned == 0)); then
  echo "layering: no include line found under ${chain[*]}"
  fail=1
fi

if ((fail)); then
  exit 1
fi
echo "layering: $scanned include lines of ${chain[*]} follow the order"
