#!/bin/sh
# What the dynamic loader does when vesperline-agent-memory starts: the libraries it needs (DT_NEEDED),
# the objects loaded for `--help`, `search --help` and a `search` that ends at once (no app), and the page faults
# of each, beside /bin/true. With --tiny it also times a small C program linked with the same libraries
# as the program, which separates the loader's cost from the program's own.
# Usage: bench/agent-memory/startup_footprint.sh <path of vesperline-agent-memory> [--tiny] [runs]
set -eu
program=${1:?path of vesperline-agent-memory}
tiny=no
if [ "${2:-}" = "--tiny" ]; then tiny=yes; shift; fi
runs=${2:-200}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# An empty home: the search finds no running app and ends with "unavailable" at once.
mkdir "$dir/home"

faults() { /usr/bin/time -f "%R" "$@" 2>&1 >/dev/null | tail -n 1; }
loaded() { LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c "generating link map" || true; }

echo "DT_NEEDED of $program:"
readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/  \1/p'
for args in "--help" "search --help" "search ping --all-projects"; do
  # shellcheck disable=SC2086
  echo "$program $args: $(HOME="$dir/home" loaded "$program" $args) objects loaded," \
    "$(HOME="$dir/home" faults "$program" $args) page faults"
done
echo "/bin/true: $(loaded /bin/true) objects loaded, $(faults /bin/true) page faults"

if [ "$tiny" = yes ]; then
  libs=$(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  echo 'int main(void) { return 0; }' >"$dir/tiny.c"
  links=""
  for l in $libs; do links="$links -l:$l"; done
  # shellcheck disable=SC2086
  cc -O2 "$dir/tiny.c" -o "$dir/tiny" -Wl,--no-as-needed $links
  echo "tiny C program with the same libraries: $(loaded "$dir/tiny") objects loaded, $(faults "$dir/tiny") page faults"
  if command -v hyperfine >/dev/null 2>&1; then
    HOME="$dir/home" hyperfine -N --warmup 20 --runs "$runs" /bin/true "$dir/tiny" "$program --help" \
      "$program search ping --all-projects" -i
  fi
fi
