#!/usr/bin/env bash
# Makes the Debian package of the connector from the optimised build:
# /usr/bin/connector and /usr/bin/connector-publish (stripped) with their
# manual pages, the systemd unit, /etc/connector/connector.yaml as a
# conffile and the maintainer scripts that make the connector user and the
# state directory. Writes
# build/deb/connector_<version>_<arch>.deb and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/build-rwdi.sh >/dev/null

version=$(build/rwdi/connector version)
version=${version#v}
arch=$(dpkg --print-architecture)
# The changelog names the version it describes; a release bumps both.
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "packaging/changelog is at $changelog_version, the connector at $version" >&2
  exit 1
fi

out=build/deb
root=$out/root
rm -rf "$out"
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/connector" \
  "$root/usr/share/doc/connector" "$root/usr/share/man/man1"

# Stripped as dh_strip does; the debug information stays in build/rwdi.
for bin in connector connector-publish; do
  install -m 0755 "build/rwdi/$bin" "$root/usr/bin/$bin"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$bin"
  gzip -9n <"packaging/$bin.1" >"$root/usr/share/man/man1/$bin.1.gz"
done
install -m 0644 packaging/connector.service "$root/lib/systemd/system/connector.service"
install -m 0644 packaging/connector.yaml "$root/etc/connector/connector.yaml"
install -m 0644 packaging/copyright "$root/usr/share/doc/connector/copyright"
gzip -9n <packaging/changelog >"$root/usr/share/doc/connector/changelog.gz"
gzip -9n <README.md >"$root/usr/share/doc/connector/README.md.gz"
chmod 0644 "$root/usr/share/doc/connector/"*.gz "$root/usr/share/man/man1/"*.gz
install -m 0644 packaging/conffiles "$root/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/$script" "$root/DEBIAN/$script"
done

# Run-time dependencies from what the binaries link. dpkg-shlibdeps reads
# the package list of a source tree: it gets a minimal one of its own.
shlibs_dir=$out/shlibdeps
mkdir -p "$shlibs_dir/debian"
printf 'Source: connector\n\nPackage: connector\nArchitecture: any\n' >"$shlibs_dir/debian/control"
shlibs=$(cd "$shlibs_dir" && dpkg-shlibdeps -O \
  "$OLDPWD/$root/usr/bin/connector" "$OLDPWD/$root/usr/bin/connector-publish")
shlibs=${shlibs#shlibs:Depends=}

size=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s/@SHLIBS@/$shlibs/" packaging/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$out/connector_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
