#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, when one is missing.
#   --nanopb-source DIR   also unpacks the Debian source package of the installed nanopb into DIR
#                         (for fuzz and sanitizer builds: -DQUELLMARK_NANOPB_SOURCE=DIR/nanopb)
set -euo pipefail

nanopb_source=""
while [ $# -gt 0 ]; do
  case "$1" in
    --nanopb-source) nanopb_source="${2:?--nanopb-source needs a folder}"; shift 2 ;;
    *) echo "usage: $0 [--nanopb-source DIR]" >&2; exit 2 ;;
  esac
done

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libnanopb-dev nanopb protobuf-compiler python3-protobuf
  zlib1g-dev libssl-dev libcurl4-openssl-dev
  libplist-dev libplist-utils libicu-dev uuid-dev
  nlohmann-json3-dev libcpp-httplib-dev pkg-config
  duktape-dev liblua5.4-dev
  xdg-utils desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ -n "$nanopb_source" ] && ! command -v dpkg-source >/dev/null; then
  missing+=(dpkg-dev)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The archive that the system's own apt sources name for this release's main component, as
# "URI<TAB>SUITE<TAB>SIGNED-BY" (SIGNED-BY may be empty): the first matching entry of
# /etc/apt/sources.list and /etc/apt/sources.list.d/*.list (one-line form) or *.sources (deb822
# form), in the order apt reads them. A local mirror or proxy configured there is used as it is.
apt_archive() {
  local codename="$1" files=() f
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*; do
    case "$f" in *.list | *.sources) [ -f "$f" ] && files+=("$f") ;; esac
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v want="$codename" '
    function has(list, word,   n, i, items) {
      n = split(list, items, /[ \t]+/)
      for (i = 1; i <= n; i++) if (items[i] == word) return 1
      return 0
    }
    function found(uri, suite, signed) {
      # An inline key cannot travel in a one-line entry; the default keyrings then apply.
      if (signed ~ /[ \t]/) signed = ""
      printf "%s\t%s\t%s\n", uri, suite, signed
      done = 1
      exit
    }
    # One deb822 stanza, at its end.
    function stanza(   n, i, uris) {
      if (tolower(enabled) != "no" && (has(types, "deb") || has(types, "deb-src")) &&
          has(components, "main") && has(suites, want)) {
        n = split(uris822, uris, /[ \t]+/)
        for (i = 1; i <= n; i++) if (uris[i] != "") found(uris[i], want, signed822)
      }
      types = ""; uris822 = ""; suites = ""; components = ""; signed822 = ""; enabled = ""; key = ""
    }
    FNR == 1 { if (deb822) stanza(); deb822 = (FILENAME ~ /\.sources$/) }
    deb822 && /^[ \t]*$/ { stanza(); next }
    /^[ \t]*#/ { next }
    deb822 && /^[ \t]/ { next }  # A continuation line (an inline key).
    deb822 {
      key = tolower($0); sub(/:.*/, "", key)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types = value
      else if (key == "uris") uris822 = value
      else if (key == "suites") suites = value
      else if (key == "components") components = value
      else if (key == "signed-by") signed822 = value
      else if (key == "enabled") enabled = value
      next
    }
    $1 == "deb" || $1 == "deb-src" {
      line = $0; sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
      signed = ""
      if (substr(line, 1, 1) == "[") {
        options = substr(line, 2, index(line, "]") - 2)
        line = substr(line, index(line, "]") + 1)
        n = split(options, option, /[ \t]+/)
        for (i = 1; i <= n; i++) if (option[i] ~ /^signed-by=/) signed = substr(option[i], 11)
      }
      n = split(line, word, /[ \t]+/)
      first = (word[1] == "") ? 2 : 1
      rest = ""
      for (i = first + 2; i <= n; i++) rest = rest " " word[i]
      if (word[first + 1] == want && has(rest, "main")) found(word[first], want, signed)
    }
    END { if (deb822 && !done) stanza() }
  ' "${files[@]}"
}

# The nanopb source package, for the release that is installed, from the archive the system's
# apt sources name. The deb-src entry lives in a sources list of its own, with its own package
# lists, used for this download only: the system's apt configuration is left as it was.
if [ -n "$nanopb_source" ] && [ ! -f "$nanopb_source/nanopb/pb_decode.c" ]; then
  version="$(dpkg-query -W -f='${Version}' libnanopb-dev)"
  . /etc/os-release
  archive="$(apt_archive "${VERSION_CODENAME:?/etc/os-release names no release}")"
  if [ -z "$archive" ]; then
    echo "No apt source names the main component of ${VERSION_CODENAME} in /etc/apt/sources.list" \
      "or /etc/apt/sources.list.d/; add one to fetch the nanopb source package." >&2
    exit 1
  fi
  IFS=$'\t' read -r uri suite signed <<<"$archive"
  apt_dir="$(mktemp -d)"
  trap 'rm -rf "$apt_dir"' EXIT
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  echo "deb-src ${signed:+[signed-by=$signed] }$uri $suite main" >"$apt_dir/sources.list"
  apt_options=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list"
               -o "Dir::Etc::SourceParts=$apt_dir/parts" -o "Dir::State::Lists=$apt_dir/lists"
               -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_options[@]}" update >/dev/null
  mkdir -p "$nanopb_source"
  unpack="$(mktemp -d "$nanopb_source/unpack.XXXXXX")"
  (cd "$unpack" && apt-get "${apt_options[@]}" source "nanopb=$version" >/dev/null)
  rm -rf "$nanopb_source/nanopb"
  mv "$unpack"/nanopb-*/ "$nanopb_source/nanopb"
  rm -rf "$unpack"
  echo "nanopb $version source in $nanopb_source/nanopb (from $uri $suite)"
fi
