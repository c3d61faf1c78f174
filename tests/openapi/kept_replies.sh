# Sourced by the end-to-end tests: every reply they receive is kept and, at
# the end, checked against docs/openapi.yaml by check_replies.mjs, so that the
# document cannot drift from what the helper sends. Needs $work.
openapi_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
kept_replies="$work/replies"
kept_count=0
mkdir -p "$kept_replies"

# keep_reply <method> <target> <headers file> <body file>
keep_reply() {
  kept_count=$((kept_count + 1))
  local stem
  stem=$(printf '%s/%04d' "$kept_replies" "$kept_count")
  echo "$1 $2" >"$stem.request"
  cp "$3" "$stem.headers"
  cp "$4" "$stem.body"
}

# check_kept_replies: prints the verdict; false when a reply does not conform.
check_kept_replies() {
  node "$openapi_root/tests/openapi/check_replies.mjs" "$openapi_root/docs/openapi.yaml" "$kept_replies"
}
