#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, then the page's npm packages.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # core
  nlohmann-json3-dev libasio-dev libssl-dev libcurl4-openssl-dev libbrotli-dev ca-certificates libglib2.0-dev
  # image codecs and PDF
  libjpeg62-turbo-dev libpng-dev libimagequant-dev libwebp-dev libtiff-dev libgif-dev libheif-dev
  liblcms2-dev libqpdf-dev libstb-dev libomp-dev libde265-0 libx265-199 libaom3 libdav1d6
  # video and media playback in the page
  ffmpeg gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-gl
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libx11-dev libdbusmenu-glib-dev
  # the page's emoji
  fonts-noto-color-emoji
  # tests
  libgtest-dev libgmock-dev googletest libbenchmark-dev openssl
  minisign dbus-daemon
  xvfb xauth openbox xdotool x11-utils xclip imagemagick
  dbus dbus-bin libglib2.0-bin trayer curl dunst
  libjpeg-turbo-progs netpbm time webp pngquant ghostscript qpdf poppler-utils img2pdf libheif-examples mate-backgrounds
  chromium
)
# Node.js 20 with npm: use the machine's when present, else Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Another apt (automatic updates, say) may hold the package locks: dpkg's, the package lists' or the
# download cache's. apt-get waits for none but dpkg's, so a run that could not lock is tried again
# every 5 s, up to 10 minutes in all, and then fails as apt-get did.
lock_wait_limit=600
lock_waited=0
apt_get() {
  local err rc
  err="$(mktemp)"
  while :; do
    rc=0
    $sudo_cmd env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$err" </dev/null || rc=$?
    if [ $rc -eq 0 ] || ! grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' "$err" ||
      [ $lock_waited -ge $lock_wait_limit ]; then
      cat "$err" >&2
      rm -f "$err"
      [ $rc -ne 0 ] && [ $lock_waited -ge $lock_wait_limit ] &&
        echo "[deps] gave up after waiting ${lock_wait_limit} s for the package lock" >&2
      return $rc
    fi
    if [ $((lock_waited % 30)) -eq 0 ]; then
      echo "[deps] waiting for another package manager to finish ($(grep -m1 -oE 'Could not get lock [^ ]*[^ .]' "$err" ||
        echo 'lock held')), ${lock_waited} s of ${lock_wait_limit} s"
    fi
    sleep 5
    lock_waited=$((lock_waited + 5))
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages and the test clients', exactly as locked, the folders side by side (one install
# alone leaves a core mostly idle); any that fails fails the script, once all have ended.
installs=()
for d in web tests/e2e tests/mcp; do
  if [ -f "$here/$d/package-lock.json" ]; then
    if [ ! -d "$here/$d/node_modules" ] || [ "$here/$d/package-lock.json" -nt "$here/$d/node_modules/.package-lock.json" ]; then
      (cd "$here/$d" && npm ci --no-audit --no-fund </dev/null) &
      installs+=("$!:$d")
    fi
  fi
done
failed=0
for entry in "${installs[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "[deps] npm ci in ${entry#*:} failed" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
