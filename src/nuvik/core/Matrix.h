#ifndef NUVIK_MATRIX_H
#define NUVIK_MATRIX_H

// The matrix view through which the engine reads points and writes results.
// Core vocabulary: includes only core/.

#include <cstddef>

#include "defines.h"

namespace nuvik {

template <typename T> struct type_code_of { static const int value = -1; };
template <> struct type_code_of<double> { static const int value = NUVIK_TYPE_FLOAT64; };
template <> struct type_code_of<std::size_t> { static const int value = NUVIK_TYPE_SIZE_T; };

// Non-owning view of a row-major block: row i starts `stride` bytes after
// row i-1. Points, queries and distances are Matrix<double>, neighbour
// indices Matrix<size_t>. Copying a Matrix copies the view, not the data.
template <typename T>
class Matrix {
public:
    typedef T type;

    std::size_t rows;
    std::size_t cols;
    std::size_t stride;   // bytes between the starts of consecutive rows
    int type_code;        // 9 for double, 7 for size_t, -1 when default-constructed
    T* data;

    Matrix() : rows(0), cols(0), stride(0), type_code(-1), data(nullptr) {}

    Matrix(T* data_, std::size_t rows_, std::size_t cols_)
        : rows(rows_), cols(cols_), stride(cols_ * sizeof(T)),
          type_code(type_code_of<T>::value), data(data_) {}

    // Pointer to row i; no bounds check.
    T* operator[](std::size_t i) const
    {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(data) + i * stride);
    }
};

}  // namespace nuvik

#endif
