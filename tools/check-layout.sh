#!/usr/bin/env bash
# Checks that every source file includes only its own floor or the floors
# below (the table under "Where things go" in the README), and names the file and
# the include that break it. Run from anywhere; exits 1 on any violation.
#   tools/check-layout.sh [ROOT]     ROOT: the package's top folder (default: this one)
set -u
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top/src" || exit 2

failures=0
fail() {
  printf 'check-layout: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# The floor of a file, by its path under src/.
floor_of() {
  case "$1" in
    # A family's instantiation unit stands above the facade, wherever it lies.
    nuvik/*/instantiate.cpp | nuvik/*/instantiate_*.cpp) echo top ;;
    nuvik/core/*) echo core ;;
    nuvik/exec/*) echo exec ;;
    nuvik/io/*) echo io ;;
    nuvik/nn_index.h) echo base ;;
    nuvik/LinearIndex.h) echo linear ;;
    nuvik/extra/meta/*) echo meta ;;
    nuvik/kdtree_single/*) echo kind:kdtree_single ;;
    nuvik/kmeans/*) echo kind:kmeans ;;
    nuvik/graph/*) echo kind:graph ;;
    nuvik/extra/*) echo kind:extra ;;
    nuvik/create_index.h) echo factory ;;
    nuvik/Index.h) echo facade ;;
    nuvik/instances.h | nuvik/instantiate.cpp) echo top ;;
    nuvik/*) echo unknown ;;
    host/entries/*) echo entries ;;
    host/*) echo host ;;
    init.cpp) echo init ;;
    tests/* | ../tools/fuzz/*) echo tests ;;
    *) echo unknown ;;
  esac
}

# The engine's floors in order; a file may include its own floor or a lower one.
rank_of() {
  case "$1" in
    core) echo 1 ;;
    exec | io) echo 2 ;;
    base) echo 3 ;;
    linear | kind:*) echo 4 ;;
    meta) echo 5 ;;
    factory) echo 6 ;;
    facade) echo 7 ;;
    top) echo 8 ;;
    *) echo 99 ;;
  esac
}

# A tree kind's build files and walk files never include each other.
tree_part() {
  case "$1" in
    nuvik/kdtree_single/build_state.h | nuvik/kdtree_single/partition.h | \
    nuvik/kdtree_single/subtree_builder.h | nuvik/kdtree_single/parallel_build.h | \
    nuvik/kmeans/kmeans_build.h | nuvik/graph/descent.h | nuvik/graph/prune.h) echo build ;;
    nuvik/kdtree_single/query_order.h | nuvik/kdtree_single/leaf_scan.h | \
    nuvik/kdtree_single/search.h | nuvik/kmeans/kmeans_search.h | nuvik/graph/graph_search.h) echo walk ;;
    *) echo other ;;
  esac
}

# Why file $1 (floor $2) may not include target $3 (floor $4); empty if it may.
refusal() {
  local file=$1 from=$2 target=$3 to=$4
  case "$target" in host/entries/*) echo "nothing includes the .Call entries"; return ;; esac
  case "$from" in
    host)
      case "$target" in
        nuvik/instances.h | host/*) ;;
        *) echo "the host reaches the engine only through nuvik/instances.h" ;;
      esac
      return ;;
    entries | init)
      case "$target" in
        host/*) ;;
        *) echo "the .Call entries include only host helpers" ;;
      esac
      return ;;
    tests)
      case "$target" in
        nuvik/instances.h | tests/test-helpers.h | tests/test-files.h) ;;
        *) echo "tests include only nuvik/instances.h, test-helpers.h and test-files.h" ;;
      esac
      return ;;
    unknown) echo "the file lies in no floor of the layout"; return ;;
  esac
  case "$target" in
    nuvik/*) ;;
    *) echo "the engine includes nothing outside src/nuvik/"; return ;;
  esac
  if [ "$to" = unknown ]; then echo "the included file lies in no floor of the layout"; return; fi
  local rf rt
  rf=$(rank_of "$from")
  rt=$(rank_of "$to")
  if [ "$rt" -gt "$rf" ]; then echo "a $from file includes a higher floor ($to)"; return; fi
  if [ "$from" = exec ] && [ "$to" = io ] || [ "$from" = io ] && [ "$to" = exec ]; then
    echo "exec/ and io/ stand side by side and never include each other"; return
  fi
  case "$from" in
    kind:*)
      if [ "$to" = linear ]; then echo "a kind includes another kind's index header"; return; fi
      if [ "${to#kind:}" != "$to" ] && [ "$to" != "$from" ]; then
        if [ "$file" = nuvik/extra/HierarchicalClusteringIndex.h ] &&
           [ "$target" = nuvik/kmeans/CenterChooser.h ]; then return; fi
        echo "a kind includes another kind's folder ($target)"; return
      fi
      if [ "$to" = "$from" ]; then
        case "$(basename "$target")" in
          *Index.h) echo "a file of a kind folder includes a kind's header, which stands on it"; return ;;
        esac
        local pf pt
        pf=$(tree_part "$file")
        pt=$(tree_part "$target")
        if [ "$pf" != other ] && [ "$pt" != other ] && [ "$pf" != "$pt" ]; then
          echo "a tree's build and walk files never include each other"; return
        fi
      fi ;;
  esac
}

files=$( { find nuvik host tests -name '*.h' -o -name '*.cpp'; echo init.cpp;
           find ../tools/fuzz -maxdepth 1 -name '*.cpp'; } | sort)

for f in $files; do
  from=$(floor_of "$f")
  dir=$(dirname "$f")
  while IFS= read -r line; do
    inc=${line#*\"}
    inc=${inc%%\"*}
    target=""
    if [ -e "$dir/$inc" ]; then
      target=$(realpath -m --relative-to=. "$dir/$inc")
    elif [ -e "$inc" ]; then
      target=$(realpath -m --relative-to=. "$inc")
    else
      fail "$f: includes \"$inc\", which does not exist"
      continue
    fi
    why=$(refusal "$f" "$from" "$target" "$(floor_of "$target")")
    [ -z "$why" ] || fail "$f: includes \"$inc\": $why"
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f")
done

# Only the .Call entries and the registration declare extern "C".
while IFS= read -r f; do
  case "$f" in host/entries/*.cpp | init.cpp) ;; *) fail "$f: declares extern \"C\"; only host/entries/ and init.cpp do" ;; esac
done < <(grep -rl --include='*.h' --include='*.cpp' 'extern "C"' nuvik host init.cpp 2>/dev/null)

# Inside the engine, R and Rcpp are named only by the files that wrap them,
# and only the archives touch file streams.
while IFS=: read -r f n _; do
  case "$f" in nuvik/core/general.h | nuvik/core/random.h | nuvik/exec/interrupt.h) ;;
    *) fail "$f:$n: names R or Rcpp; only core/general.h, core/random.h and exec/interrupt.h do" ;;
  esac
done < <(grep -rnE '#[[:space:]]*include[[:space:]]*<(R|Rcpp|Rinternals|Rmath)[.>_/]|Rcpp::' nuvik)
while IFS=: read -r f n _; do
  case "$f" in nuvik/io/*) ;; *) fail "$f:$n: reads or writes a file stream; only io/ does" ;; esac
done < <(grep -rnE '\b(fread|fwrite)[[:space:]]*\(' nuvik)

if [ "$failures" -gt 0 ]; then
  printf 'check-layout: %d violation(s)\n' "$failures" >&2
  exit 1
fi
echo "check-layout: every include keeps to its floor"
