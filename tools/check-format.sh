#!/usr/bin/env bash
# Holds the lines changed since the formatter configuration came in (or since
# FORMAT_BASE) to .clang-format; lines nobody touched stay as written. Prints
# the changes clang-format would make and fails when there are any. Run
# `git clang-format-14 <base>` to apply them.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "check-format: clang-format not found (setup.sh installs it)" >&2
  exit 1
fi
base=${FORMAT_BASE:-$(git log --diff-filter=A --format=%H -- .clang-format | tail -1)}
if [ -z "$base" ] || ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check-format: no base to compare with (a shallow clone?); set FORMAT_BASE" >&2
  exit 1
fi
out=$(git clang-format --binary "$formatter" --diff --extensions h,hpp,cpp,cc,c "$base" -- \
  platform wire core http push analytics identity kits crash app tools tests testing bench fuzz 2>&1 || true)
case "$out" in
  *"no modified files to format"* | *"did not modify any files"* | "")
    echo "check-format: changed lines since ${base:0:12} keep the layout"
    ;;
  *)
    echo "$out"
    echo "check-format: changed lines since ${base:0:12} differ from .clang-format (apply: git clang-format --binary $formatter $base)" >&2
    exit 1
    ;;
esac
