#include "nuvik/instances.h"

#include <testthat.h>

context("engine smoke")
{
    test_that("the linear scan finds an exact match")
    {
        double pts[] = {0, 0, 1, 1, 2, 2};
        nuvik::Matrix<double> data(pts, 3, 2);
        nuvik::LinearIndex<nuvik::L2<double> > index(data);
        index.buildIndex();
        double q[] = {1, 1};
        nuvik::KNNSimpleResultSet<double> rs(1);
        index.findNeighbors(rs, q, nuvik::SearchParams());
        std::size_t i = 99;
        double d = -1;
        rs.copy(&i, &d, 1);
        expect_true(i == 1);
        expect_true(d == 0);
    }
}
