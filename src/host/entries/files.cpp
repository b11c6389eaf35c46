// .Call entries of index files, for SaveIndex() and LoadIndex() in R/files.R,
// which check every argument first.

#include <memory>
#include <string>
#include <utility>

#include "../index_object.h"
#include "../safe_file.h"

extern "C" SEXP kelvor_index_save(SEXP xpSEXP, SEXP fileSEXP, SEXP with_dataSEXP, SEXP checksumSEXP)
{
BEGIN_RCPP
    bool checksum = Rcpp::as<bool>(checksumSEXP);
    bool with_data = Rcpp::as<bool>(with_dataSEXP);
    std::string file = Rcpp::as<std::string>(fileSEXP);
    kelvor::index_object(xpSEXP).save(file, with_data, checksum);
    return R_NilValue;
END_RCPP
}

// `ref` NULL or a double matrix, one row per id. Returns "ptr", the index,
// and "parameters", those of its kind as the file gives them.
extern "C" SEXP kelvor_index_load(SEXP fileSEXP, SEXP refSEXP, SEXP coresSEXP)
{
BEGIN_RCPP
    int cores = Rcpp::as<int>(coresSEXP);
    std::string file = Rcpp::as<std::string>(fileSEXP);
    std::unique_ptr<kelvor::IndexObject> object = kelvor::IndexObject::load(file, refSEXP, cores);
    Rcpp::List parameters = kelvor::params_list(object->kindParameters());
    return Rcpp::List::create(Rcpp::Named("ptr") = kelvor::index_pointer(std::move(object)),
                              Rcpp::Named("parameters") = parameters);
END_RCPP
}

// The device, inode and size of the regular file at `file`, or an empty
// vector: what the checksum beside an index file is tied to.
extern "C" SEXP kelvor_file_identity(SEXP fileSEXP)
{
BEGIN_RCPP
    std::string file = Rcpp::as<std::string>(fileSEXP);
    return Rcpp::wrap(kelvor::file_identity(file));
END_RCPP
}

// The checksum of the file at `file`, 16 hex digits.
extern "C" SEXP kelvor_file_checksum(SEXP fileSEXP)
{
BEGIN_RCPP
    std::string file = Rcpp::as<std::string>(fileSEXP);
    return Rcpp::wrap(kelvor::file_checksum(file));
END_RCPP
}
