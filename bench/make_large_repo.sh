#!/usr/bin/env bash
# Builds a bare git repository of about SIZE MiB of incompressible blobs, spread
# over many commits on a main line, side branches and tags, so that a mirror
# clone and `git bundle create --all` move that much data. The repository is
# kept in CACHE_DIR and reused when asked for again with the same size.
#
#   make_large_repo.sh CACHE_DIR [SIZE_MIB, default 300]
#
# Prints the repository's path on the last line of standard output.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 CACHE_DIR [SIZE_MIB]" >&2
  exit 2
fi
cache=$1
size_mib=${2:-300}
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "size must be a whole number of MiB" >&2; exit 2; }

repo="$cache/large-${size_mib}mib.git"
if [[ -f $repo/bench-complete ]]; then
  echo "$repo"
  exit 0
fi

blob_bytes=$((256 * 1024))
blobs=$((size_mib * 4))  # four 256 KiB blobs per MiB
rm -rf "$repo"
mkdir -p "$cache"
git init --quiet --bare "$repo"

# One fast-import stream: each main-line commit adds a new file and rewrites
# one of seven older ones (two blobs); every 20th commit forks a side branch
# with a commit of its own, every 25th is tagged. Random bytes leave git
# nothing to compress or delta, so the pack and the bundle stay as large as
# the data.
stream() {
  local blob=0 commit=0 mark=1 branch=0 when=1700000000
  local main_tip=""
  emit_blob() {
    echo "blob"
    echo "mark :$mark"
    echo "data $blob_bytes"
    head -c "$blob_bytes" /dev/urandom
    echo
    mark=$((mark + 1))
    blob=$((blob + 1))
  }
  # emit_commit REF PARENT_MARK MESSAGE FILE... ; the blobs are the last marks.
  emit_commit() {
    local ref=$1 parent=$2 message=$3
    shift 3
    local first=$((mark - $#)) i=0
    echo "commit $ref"
    echo "mark :$mark"
    echo "committer Bench <bench@localhost> $((when + commit)) +0000"
    echo "data ${#message}"
    echo "$message"
    [[ -n $parent ]] && echo "from :$parent"
    for path in "$@"; do
      echo "M 100644 :$((first + i)) $path"
      i=$((i + 1))
    done
    echo
    last_commit=$mark
    mark=$((mark + 1))
    commit=$((commit + 1))
  }
  while ((blob < blobs)); do
    emit_blob
    emit_blob
    emit_commit refs/heads/main "$main_tip" "main $commit" "data/f$commit.bin" "data/r$((commit % 7)).bin"
    main_tip=$last_commit
    if ((commit % 20 == 0 && blob < blobs)); then
      emit_blob
      emit_commit "refs/heads/side-$branch" "$main_tip" "side $branch" "side/s$branch.bin"
      branch=$((branch + 1))
    fi
    if ((commit % 25 == 0)); then
      echo "reset refs/tags/v$commit"
      echo "from :$main_tip"
      echo
    fi
  done
}

stream | git -C "$repo" fast-import --quiet
git -C "$repo" symbolic-ref HEAD refs/heads/main
touch "$repo/bench-complete"
echo "$repo"
