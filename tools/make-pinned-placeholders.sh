#!/usr/bin/env bash
# Regenerates the anchor table of kits/network/pinned_certificates.cpp: eight
# self-signed RSA-2048 CA certificates "Kit Anchor Placeholder 1" ... "8",
# DER, one after another. The private keys go to /dev/null: nothing can be
# signed by these anchors, so with pinning on every server is refused.
# Usage: tools/make-pinned-placeholders.sh  (from the source root; needs openssl)
set -euo pipefail
target=kits/network/pinned_certificates.cpp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for n in 1 2 3 4 5 6 7 8; do
  openssl req -x509 -newkey rsa:2048 -noenc -keyout /dev/null -sha256 -days 36500 \
    -subj "/O=Kit Anchors/OU=Placeholder/CN=Kit Anchor Placeholder $n" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -outform DER -out "$tmp/$n.der" 2>/dev/null
done
{
  echo "// BEGIN TABLE (tools/make-pinned-placeholders.sh)"
  echo "const unsigned char kPinnedCertificatesTable[] = {"
  cat "$tmp"/{1,2,3,4,5,6,7,8}.der | od -An -v -tx1 | sed -e 's/ \([0-9a-f][0-9a-f]\)/0x\1,/g' -e 's/^/   /'
  echo "};"
  echo "// END TABLE"
} > "$tmp/table"
python3 - "$target" "$tmp/table" <<'PY'
import sys
path, table = sys.argv[1], open(sys.argv[2]).read()
text = open(path).read()
begin = text.index("// BEGIN TABLE")
end = text.index("// END TABLE") + len("// END TABLE\n")
open(path, "w").write(text[:begin] + table + text[end:])
PY
