# "lsh" indexes as the search engine outside R makes them. NeighbourIndex()
# refuses the kind (its hash tables cannot be built over real-valued points),
# but its files load, so the tests make one through the engine's build entry.
# `ref` is a double matrix.
lsh_index <- function(ref, ..., cores = 1L) {
  kind <- kelvor:::index_kinds$lsh
  given <- list(...)
  engine <- kelvor:::engine_params(kind, given)
  ptr <- .Call(kelvor:::C_kelvor_index_build, ref, engine$values, engine$types,
               as.integer(cores), FALSE, kelvor:::distances$l2$code)
  params <- kind$defaults
  params[names(given)] <- given
  kelvor:::new_index(ptr, "lsh", params)
}

# NeighbourIndex() for every kind it builds, lsh_index() for "lsh".
any_index <- function(ref, build, ...) {
  if (identical(build, "lsh")) lsh_index(ref, ...) else NeighbourIndex(ref, build, ...)
}
