#ifndef NUVIK_GENERAL_H
#define NUVIK_GENERAL_H

// The engine's two failures: NUVIKException for reported ones, Rcpp's
// exception for failed checks. One of the two core files that may name R.

#include <stdexcept>
#include <string>

#include <Rcpp.h>

namespace nuvik {

// The engine's exception for reported failures; carries only its message.
class NUVIKException : public std::runtime_error {
public:
    explicit NUVIKException(const char* message) : std::runtime_error(message) {}
    explicit NUVIKException(const std::string& message) : std::runtime_error(message) {}
};

// A failed precondition check raises Rcpp's exception, as Rcpp::stop does.
// Checks run on the caller's thread only, never inside a parallel region.
inline void check_failed(const char* message = "...")
{
    throw Rcpp::exception(message);
}

}  // namespace nuvik

#define NUVIK_CHECK(cond) \
    do { if (!(cond)) ::nuvik::check_failed(); } while (0)

#define NUVIK_CHECK_MSG(cond, msg) \
    do { if (!(cond)) ::nuvik::check_failed(msg); } while (0)

#endif
