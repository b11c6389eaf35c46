// .Call entry of the cosine distance, for R/distance.R: rows scaled to unit
// length, as the engine searches them.

#include <cmath>
#include <cstddef>
#include <vector>

#include "../convert.h"

// A copy of the double matrix `x` whose rows are scaled to unit length,
// with the first row of zeros (1-based, 0 when there is none) as the
// attribute "zero_row". Such a row is left as it is. The norms are summed
// column by column, as R stores the matrix; a row whose sum of squares
// overflows or underflows is scaled by its largest coordinate first.
extern "C" SEXP kelvor_unit_rows(SEXP xSEXP)
{
BEGIN_RCPP
    const Rcpp::NumericMatrix x(xSEXP);
    const std::size_t n = x.nrow(), d = x.ncol();
    const double* in = x.begin();
    std::vector<double> sums(n, 0.0), scale(n, 1.0);
    for (std::size_t j = 0; j < d; ++j) {
        const double* col = in + j * n;
        for (std::size_t i = 0; i < n; ++i) sums[i] += col[i] * col[i];
    }
    int zero_row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double norm = std::sqrt(sums[i]);
        if (!(norm > 0 && norm < HUGE_VAL)) {
            double top = 0;
            for (std::size_t j = 0; j < d; ++j) top = std::fmax(top, std::fabs(in[j * n + i]));
            double sum = 0;
            for (std::size_t j = 0; top > 0 && j < d; ++j) {
                const double v = in[j * n + i] / top;
                sum += v * v;
            }
            norm = top * std::sqrt(sum);
            if (!(top > 0)) {
                norm = 1;
                if (zero_row == 0) zero_row = static_cast<int>(i) + 1;
            }
        }
        scale[i] = norm;
    }
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(n), static_cast<int>(d)));
    double* o = out.begin();
    for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t i = 0; i < n; ++i) o[j * n + i] = in[j * n + i] / scale[i];
    }
    out.attr("zero_row") = zero_row;
    return out;
END_RCPP
}
