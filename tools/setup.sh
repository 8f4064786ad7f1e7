#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent;
# runs as root (or through sudo) on a fresh Debian 12 machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t packages < <(grep -v -e '^\s*#' -e '^\s*$' "$here/apt-packages.txt")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's npm conflicts with Node.js builds that carry their own npm; it is
# installed only where no npm is present.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi

# The tests run the library as a desktop host runs it, in the user's locale:
# German and French (decimal comma), Turkish (an 'I' that does not lower to
# 'i'). Generated once; a machine that has them skips this.
wanted_locales=(de_DE.UTF-8 fr_FR.UTF-8 tr_TR.UTF-8)
missing_locales=()
for l in "${wanted_locales[@]}"; do
  [ "$(LC_ALL=$l locale charmap 2>/dev/null)" = UTF-8 ] || missing_locales+=("$l")
done
if ((${#missing_locales[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for l in "${missing_locales[@]}"; do
    # Uncommented where Debian's list has it, added where it does not, so
    # that a later locale-gen keeps it.
    if grep -q "^# *$l UTF-8\$" /etc/locale.gen; then
      $sudo sed -i "s/^# *$l UTF-8\$/$l UTF-8/" /etc/locale.gen
    elif ! grep -q "^$l UTF-8\$" /etc/locale.gen; then
      echo "$l UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
    fi
  done
  $sudo locale-gen --keep-existing >/dev/null
fi

# xrdp's programs keep their sockets in /run/xrdp/sockdir, a path built into
# them. xrdp makes it when run as root; for tests run by another user it is
# made here, as xrdp's own service makes it (world-writable, sticky). /run
# is emptied at boot, so this is looked at on every run.
if [ "$(id -u)" -ne 0 ] && [ ! -w /run/xrdp/sockdir ]; then
  sudo /bin/sh /usr/share/xrdp/socksetup
fi
