// The vector leg of search by meaning, by itself: the exact scan beside the
// inverted lists on the same vectors. Times are of the best 400 (what a
// fused search of 10 results asks for); recall@10 is of a search for 10,
// recall@400 of the search for 400, each against the exact scan. Built and run by vector_index.py:
//   vector_index VECTORS QUESTIONS DIMENSION SIZE [LISTS...]
// VECTORS and QUESTIONS are float32 files, DIMENSION components a vector;
// the first SIZE vectors go into one VectorSet. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vectors.hpp"

namespace {

using quenlith_vectors::Match;
using quenlith_vectors::Quantized;
using quenlith_vectors::VectorSet;
using Clock = std::chrono::steady_clock;

// Reads the whole file as raw float32 in the machine's byte order; opening at the end lets tellg
// give the size, and integer division drops a trailing partial float, e.g. 10 bytes give 2 floats.
std::vector<float> read_floats(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(file.tellg());
    std::vector<float> values(bytes / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest rank with rounding: the index is share times (n − 1) plus 0.5, truncated; with 100
// times, 0.95 gives 94.55, so index 94, and 0.50 gives index 50.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// The share of exact keys that appear anywhere in found, order ignored; each exact key is checked
// against every found one, e.g. 400 × 400 comparisons per question at recall@400.
double recall(const std::vector<Match>& found, const std::vector<Match>& exact) {
    std::size_t shared = 0;
    for (const Match& e : exact) {
        for (const Match& f : found) {
            if (f.key == e.key) {
                ++shared;
                break;
            }
        }
    }
    return static_cast<double>(shared) / static_cast<double>(exact.size());
}

struct Timed {
    double p50 = 0, p95 = 0, recall10 = 0, recall400 = 0;
};

// Only the 400 search is timed; the 10 search runs untimed just to score recall@10, so every
// question is searched twice.
template <class Search>
Timed measure(const std::vector<Quantized>& questions, const std::vector<std::vector<Match>>& exact10,
              const std::vector<std::vector<Match>>& exact400, Search&& search) {
    std::vector<double> times;
    Timed timed;
    for (std::size_t q = 0; q < questions.size(); ++q) {
        const auto start = Clock::now();
        const auto found = search(questions[q], 400);
        times.push_back(ms_since(start));
        timed.recall10 += recall(search(questions[q], 10), exact10[q]);
        timed.recall400 += recall(found, exact400[q]);
    }
    // Recalls are summed per question and averaged here, so each question weighs the same.
    timed.recall10 /= static_cast<double>(questions.size());
    timed.recall400 /= static_cast<double>(questions.size());
    timed.p50 = percentile(times, 0.50);
    timed.p95 = percentile(times, 0.95);
    return timed;
}

// One member of the outer JSON object; comma says whether another member follows.
void print(const char* name, const Timed& t, bool comma) {
    std::printf("\"%s\": {\"p50_ms\": %.3f, \"p95_ms\": %.3f, \"recall_at_10\": %.4f, \"recall_at_400\": %.4f}%s\n",
                name, t.p50, t.p95, t.recall10, t.recall400, comma ? "," : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::size_t dimension = std::strtoul(argv[3], nullptr, 10);
    const std::size_t size = std::strtoul(argv[4], nullptr, 10);
    const std::vector<float> vectors = read_floats(argv[1]);
    const std::vector<float> asked = read_floats(argv[2]);
    // Exit 3 when the vector file holds fewer than SIZE full vectors.
    if (vectors.size() < size * dimension) return 3;

    VectorSet set(dimension);
    set.reserve(size);
    auto start = Clock::now();
    // Keys run from 1 to size, so key i + 1 is the vector at offset i * dimension; each is
    // quantized into a scale and values before it is added.
    for (std::size_t i = 0; i < size; ++i) {
        const Quantized q = quenlith_vectors::quantize(std::span<const float>(vectors.data() + i * dimension, dimension));
        set.add(static_cast<std::int64_t>(i + 1), q.scale, q.values);
    }
    const double load_ms = ms_since(start);
    std::vector<Quantized> questions;
    // Every whole DIMENSION-long run of floats becomes one question; leftover floats at the end
    // are ignored.
    for (std::size_t i = 0; i + dimension <= asked.size(); i += dimension) {
        questions.push_back(quenlith_vectors::quantize(std::span<const float>(asked.data() + i, dimension)));
    }
    // build_ms times list_count alone, kept apart from load_ms, which only adds vectors.
    start = Clock::now();
    const std::size_t lists = set.list_count();  // trains and files every vector
    const double build_ms = ms_since(start);

    // The exact scan's answers, computed once, are what every method's recall is measured against,
    // the exact scan's own included.
    std::vector<std::vector<Match>> exact10, exact400;
    for (const Quantized& q : questions) {
        exact10.push_back(set.exact_top_k(q, 10));
        exact400.push_back(set.exact_top_k(q, 400));
    }
    std::printf("{\"size\": %zu, \"questions\": %zu, \"lists\": %zu, \"probes\": %zu, \"load_ms\": %.1f, "
                "\"build_ms\": %.1f, \"bytes_per_vector\": %.1f,\n",
                size, questions.size(), lists, set.probes(), load_ms, build_ms,
                static_cast<double>(set.bytes()) / static_cast<double>(size));
    print("exact", measure(questions, exact10, exact400, [&](const Quantized& q, std::size_t k) {
              return set.exact_top_k(q, k);
          }), true);
    print("top_k", measure(questions, exact10, exact400, [&](const Quantized& q, std::size_t k) {
              return set.top_k(q, k);
          }), true);
    std::printf("\"by_lists\": {");
    // Each extra argument is a probe count, and its result is keyed by that count, e.g. arguments
    // 8 32 give members "8" and "32".
    for (int a = 5; a < argc; ++a) {
        const std::size_t probed = std::strtoul(argv[a], nullptr, 10);
        // A comma goes before every entry but the first.
        std::printf("%s\"%zu\": ", a > 5 ? ", " : "", probed);
        const Timed t = measure(questions, exact10, exact400, [&](const Quantized& q, std::size_t k) {
            return set.probed_top_k(q, k, probed);
        });
        std::printf("{\"p50_ms\": %.3f, \"p95_ms\": %.3f, \"recall_at_10\": %.4f, \"recall_at_400\": %.4f}", t.p50,
                    t.p95, t.recall10, t.recall400);
    }
    // Closes by_lists and then the outer object.
    std::printf("}}\n");
    return 0;
}
