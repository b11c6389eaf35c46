// Writes the saved file of every fixture kind of the engine tests into the
// directory given, as the fuzz target's seed corpus, with the files derived
// from them (LSH tables, autotuned indexes that chose a tree), and the
// files of every kind but LSH built for the Manhattan and cosine distances. The builds of
// the clustering kinds and the forest draw on R's generator, so R is
// embedded for them.

#include "tests/test-files.h"

#include <Rembedded.h>
#include <Rinternals.h>

#include <cctype>
#include <cstdio>
#include <string>

using namespace files_fixture;

static bool write_seed(const char* directory, std::string name, const std::vector<unsigned char>& bytes)
{
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    const std::string path = std::string(directory) + "/" + name + ".idx";
    FILE* out = std::fopen(path.c_str(), "wb");
    bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out != nullptr) written = std::fclose(out) == 0 && written;
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    return true;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 2;
    }
    char r_name[] = "R", quiet[] = "--silent", vanilla[] = "--vanilla";
    char* r_argv[] = {r_name, quiet, vanilla};
    Rf_initEmbeddedR(3, r_argv);
    SEXP call = PROTECT(Rf_lang2(Rf_install("set.seed"), Rf_ScalarInteger(1)));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    GetRNGstate();

    const std::vector<FileKind> kinds = file_kinds();
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        std::vector<double> points = fixture_points();
        std::unique_ptr<AnyIndex> index(make_fixture(kinds[c], points));
        const std::vector<unsigned char> bytes = saved_bytes(*index);
        if (!write_seed(argv[1], kinds[c].name, bytes)) return 1;
        // Files no build makes: LSH tables of every storage kind, autotuned
        // indexes that chose a tree.
        for (const SavedFile& file : derived_files(kinds[c], bytes)) {
            if (!write_seed(argv[1], file.name, file.bytes)) return 1;
        }
    }
    // The distances a header records: a Manhattan index, and a squared
    // Euclidean one recorded as cosine.
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        if (kinds[c].kind == nuvik::INDEX_LSH) continue;
        std::vector<double> points = fixture_points();
        const Mat table(points.data(), kRows, kCols);
        std::unique_ptr<nuvik::NNIndex<nuvik::L1<double> > > l1(
            nuvik::create_index_by_type<nuvik::L1<double> >(kinds[c].kind, table, kinds[c].params,
                                                            nuvik::L1<double>()));
        l1->buildIndex();
        std::unique_ptr<AnyIndex> cosine(nuvik::create_index_by_type<Dist>(
            kinds[c].kind, table, kinds[c].params, Dist(nuvik::DISTANCE_COSINE)));
        cosine->buildIndex();
        if (!write_seed(argv[1], std::string(kinds[c].name) + " manhattan", saved_bytes(*l1)) ||
            !write_seed(argv[1], std::string(kinds[c].name) + " cosine", saved_bytes(*cosine))) {
            return 1;
        }
    }
    PutRNGstate();
    Rf_endEmbeddedR(0);
    return 0;
}
