# The hierarchical clustering index is an engine kind only: the entries
# cannot select it.

test_that("the entries do not build a hierarchical clustering index", {
  q <- rbind(c(0, 0), c(1, 1))
  for (build in c("hierarchical", "hierarchical_clustering", "hclust")) {
    err <- expect_error(.Call("kelvor_Neighbour", q, q, 1L, build, 1L, 32L, PACKAGE = "kelvor"))
    expect_identical(conditionMessage(err), "Missing parameter 'algorithm' in the parameters given")
    err <- expect_error(.Call("kelvor_RadiusSearch", q, q, 1, 2L, build, 1L, 32L,
                              PACKAGE = "kelvor"))
    expect_identical(conditionMessage(err), "Missing parameter 'algorithm' in the parameters given")
  }
})
