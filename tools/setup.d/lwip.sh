#!/usr/bin/env bash
# Fetches lwIP's source (Debian's source package "lwip", 2.1.x) into _deps/lwip.
#
# The tree is lwIP's own upstream source: the package's Debian patches are not applied
# (they add Debian's own port and change lwIP's sockets for it).
#
# Runs without standard input and reuses what is there: once _deps/lwip holds lwIP's
# src/Filelists.cmake nothing is fetched again. apt needs a deb-src entry for the
# fetch; when the machine has none, one is derived from its own deb entries (the same
# archives, Types: deb-src) and written beside them. Nothing here names an archive.
#
# When the source cannot be fetched the step fails loudly; a build without the TCP/IP
# demonstration is then still possible with CMAKE_ARGS=-DVANDREL_LWIP=OFF.
set -euo pipefail
cd "$(dirname "$0")/../.."

case " ${CMAKE_ARGS:-} " in
  *" -DVANDREL_LWIP=OFF "*)
    echo "setup: lwip: not fetched (the build is configured with -DVANDREL_LWIP=OFF)"
    exit 0
    ;;
esac

dest=_deps/lwip
if [ -f "$dest/src/Filelists.cmake" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
apt_env=(env DEBIAN_FRONTEND=noninteractive)

have_src() {
  apt-cache showsrc lwip 2>/dev/null | grep -q '^Package: lwip$'
}

derive_deb_src() {
  local out=/etc/apt/sources.list.d/vandrel-deb-src.sources
  local tmp
  tmp=$(mktemp)
  # deb822 files: every stanza that offers binary packages, again for sources.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$out" ] && continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$tmp"
  done
  # One-line files: "deb [options] uri suite components" becomes "deb-src ...".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' |
      awk '{
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $i, $(i + 1)
        for (j = i + 2; j <= NF; j++) printf " %s", $j
        printf "\n"
        if (opts ~ /signed-by=/) { match(opts, /signed-by=[^] ]*/); printf "Signed-By: %s\n", substr(opts, RSTART + 10, RLENGTH - 10) }
        printf "\n" }' >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    $SUDO install -m 0644 "$tmp" "$out"
    echo "setup: lwip: wrote $out from the machine's deb entries"
  fi
  rm -f "$tmp"
}

if ! have_src; then
  if [ ! -e /etc/apt/sources.list.d/vandrel-deb-src.sources ]; then
    derive_deb_src
  fi
  echo "setup: lwip: updating the package lists for the source entries"
  $SUDO "${apt_env[@]}" apt-get update -q </dev/null >/dev/null || true
fi
if ! have_src; then
  echo "setup: lwip: ERROR: apt finds no source package lwip (no deb-src entry works)." >&2
  echo "setup: lwip: build without the TCP/IP demonstration with CMAKE_ARGS=-DVANDREL_LWIP=OFF" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-lwip.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
echo "setup: lwip: fetching the source package lwip"
if ! (cd "$work" && "${apt_env[@]}" apt-get source --download-only -q lwip </dev/null >fetch.log 2>&1 &&
      dpkg-source --skip-patches -x ./*.dsc lwip-src </dev/null >>fetch.log 2>&1); then
  cat "$work/fetch.log" >&2
  echo "setup: lwip: ERROR: apt-get source lwip failed." >&2
  echo "setup: lwip: build without the TCP/IP demonstration with CMAKE_ARGS=-DVANDREL_LWIP=OFF" >&2
  exit 1
fi
if [ ! -f "$work/lwip-src/src/Filelists.cmake" ]; then
  echo "setup: lwip: ERROR: the fetched source has no src/Filelists.cmake" >&2
  exit 1
fi
mkdir -p _deps
rm -rf "$dest"
rm -rf "$work/lwip-src/debian"
mv "$work/lwip-src" "$dest"
echo "setup: lwip: source in $dest ($(sed -n 's/^Version: //p' "$work"/*.dsc | head -n 1))"
