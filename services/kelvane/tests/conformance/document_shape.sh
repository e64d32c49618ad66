#!/usr/bin/env bash
# Compares the shape of the API document (document_shape.jq) with document_shape.txt: a change of
# a path, a method, an operation id, a tag, a component or a required list shows as a diff.
#
#   bash document_shape.sh build/dev/services/kelvane/tests/openapi_document
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
document_program="$1"
if ! command -v jq >/dev/null; then
  echo "jq is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi
"$document_program" | jq -r -f "$here/document_shape.jq" | diff -u "$here/document_shape.txt" -
echo "document shape: as expected"
