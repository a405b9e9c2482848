// tarvel-bench-engine: the engine's time per derive, through the C ABI exactly as the proc-macro calls
// it (the input buffer as the bridge builds it, the answer checked and released), for a composite
// struct of 10 fields and of 100 / 1,000 / 10,000 / 100,000 fields, for both derives. Lexing the
// source is not timed. Every derive is timed on its own; the figure is the median over the runs.
//
//   tarvel-bench-engine [--runs-budget N] [FIELDS...]
//
// FIELDS defaults to 10 100 1000 10000 100000. A size runs max(5, min(2000, N / FIELDS)) times per
// derive (N defaults to 200000), alternating ToSql and FromSql, after one warm-up run of each.
// Output, one line per size and derive:
//
//   derive   fields   runs   median_us   us_per_field
//
// us_per_field staying flat as the size grows is the linearity check. The build flags of the engine
// are those of the CMake build the tool comes from, e.g. for g++ at -O0, as build.rs builds it (-Og
// and two passes of -O1) and at -O2:
//
//   cmake -S tarvel-derive -B target/bench-O0 -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 -DTARVEL_TESTS=OFF
//   cmake -S tarvel-derive -B target/bench-Og -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-Og -finline-functions-called-once -ftree-sra" -DTARVEL_TESTS=OFF
//   cmake -S tarvel-derive -B target/bench-O2 -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O2 -DTARVEL_TESTS=OFF
//   cmake --build target/bench-O0 -j4 --target tarvel-bench-engine && target/bench-O0/tarvel-bench-engine
//
// Exit status: 0, or 1 when a derive fails (nonzero status from the engine) or the source does not lex.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ffi.hpp"
#include "lexer.hpp"
#include "token.hpp"

namespace {

// `#[tarvel(name = "item")] struct Item { f0: i32, f1: String, ... }`, the field types cycling
// through a few common ones.
std::string composite_source(size_t fields) {
  static constexpr std::string_view kTypes[] = {"i32", "String", "Option<i64>", "Vec<u8>", "bool"};
  std::string s = "#[tarvel(name = \"item\")]\npub struct Item {\n";
  for (size_t i = 0; i < fields; ++i) {
    s += "    pub f" + std::to_string(i) + ": ";
    s += kTypes[i % std::size(kTypes)];
    s += ",\n";
  }
  s += "}\n";
  return s;
}

// The buffer the bridge sends: every token reusable, its span handle its own index.
std::vector<tarvel::Token> bridge_tokens(const tarvel::TokenStream& s) {
  std::vector<tarvel::Token> tokens = s.tokens;
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    tokens[i].span = i;
    tokens[i].flags = tarvel::kReusable;
  }
  return tokens;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t budget = 200000;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs-budget" && i + 1 < argc) {
      budget = std::strtoull(argv[++i], nullptr, 10);
    } else if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9') {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    } else {
      std::fputs("usage: tarvel-bench-engine [--runs-budget N] [FIELDS...]\n", stderr);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10, 100, 1000, 10000, 100000};

  std::printf("%-8s %8s %6s %12s %13s\n", "derive", "fields", "runs", "median_us", "us_per_field");
  for (size_t fields : sizes) {
    const std::string source = composite_source(fields);
    const tarvel::Lexed lexed = tarvel::lex(source);
    if (lexed.error) {
      std::fprintf(stderr, "tarvel-bench-engine: the generated source does not lex: %s\n",
                   lexed.error->message.c_str());
      return 1;
    }
    const std::vector<tarvel::Token> tokens = bridge_tokens(lexed.tokens);
    const TarvelInput input{tokens.data(), tokens.size(), lexed.tokens.text.data(), lexed.tokens.text.size()};
    const size_t runs = std::max<size_t>(5, std::min<size_t>(2000, budget / std::max<size_t>(fields, 1)));

    std::vector<double> times[2];
    for (size_t run = 0; run <= runs; ++run) {
      for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
        TarvelOutput out{};
        const auto start = std::chrono::steady_clock::now();
        const int32_t status = tarvel_derive(which, &input, &out);
        const auto stop = std::chrono::steady_clock::now();
        tarvel_free(&out);
        if (status != 0) {
          std::fprintf(stderr, "tarvel-bench-engine: derive %u failed with status %d\n", which, status);
          return 1;
        }
        // The first run of each derive warms up (template set-up, allocator) and is not counted.
        if (run > 0) times[which].push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      }
    }
    for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
      const double us = median(times[which]);
      std::printf("%-8s %8zu %6zu %12.2f %13.4f\n", which == TARVEL_DERIVE_TOSQL ? "ToSql" : "FromSql", fields,
                  runs, us, us / static_cast<double>(fields));
    }
  }
  return 0;
}
