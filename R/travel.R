# Indexes that travel: an index object given to saveRDS(), kept in a saved
# workspace or sent to a socket worker comes back alive. Its handle (the
# `ptr` of the object) is an ALTREP vector of length 0 whose serialized
# form is the index file with its points, made only while R serializes it
# (src/host/index_travel.cpp); reading it back loads that file.

# Why the index object `x` holds no search index, as the end of a sentence.
index_failure <- function(x) {
  why <- .Call(C_kelvor_index_failure, x$ptr)
  if (is.null(why)) "its handle is not that of a kelvor index" else why
}
