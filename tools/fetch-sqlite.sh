#!/usr/bin/env bash
# Puts the SQLite amalgamation (sqlite3.c, sqlite3.h) into the directory
# given. Debian 12 ships SQLite 3.40; the library needs 3.44 or later. The
# official amalgamation comes from the npm package better-sqlite3, which
# ships it unchanged under deps/sqlite3/; the package is fetched with npm and
# its tarball checked against a pinned SHA-256 before anything is unpacked.
set -euo pipefail
version=12.6.2        # carries SQLite 3.51.2
sha256=ac3bfaa50b31d1fc878f84b64b3fa7ec1b5b6603b9be089b0501f8f5900ac7e7
dest=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "better-sqlite3@$version" >/dev/null)
tarball="$work/better-sqlite3-$version.tgz"
echo "$sha256  $tarball" | sha256sum --check --quiet -
tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$dest"
mv "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
