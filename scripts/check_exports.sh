#!/usr/bin/env bash
# Fails unless the shared object exports exactly the functions of the public header.
set -euo pipefail
lib=$1 header=$2
# The declarations: the header without its comments (block comments may span
# lines and mention functions), read as the version script reads it.
expected=$(perl -0777 -pe 's#/\*.*?\*/# #gs; s#//[^\n]*##g' "$header" |
           grep -oE '\b(tallix_|tag_hash_key_)[A-Za-z0-9_]*[[:space:]]*\(' |
           sed -E 's/[[:space:]]*\($//' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
status=0
if [ -n "$extra" ]; then echo "exported but not in the public header:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared in the public header but not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "exports match the public header ($(echo "$actual" | wc -l) functions)"
exit $status
