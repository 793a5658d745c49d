// Bag-of-words conversion and database query, each beside a brute-force twin.
//
// Conversion: 500 BRIEF descriptors into a bag-of-words and a feature vector (levelsup 2, as
// the loop detector asks) with a k = 10, L = 6 vocabulary. Two vocabularies: one trained here
// on the FAST corners of 300 generated 640 × 480 images (k-means stops splitting where a
// cluster holds one descriptor, so leaves sit at depth 4 to 6), and a complete 10-ary tree of
// depth 6 (1 111 110 nodes, 10⁶ words, random node descriptors) where every descent takes the
// full 60 distances, 30 000 per conversion. Twin: the nearest word of every descriptor by an
// exhaustive scan of all words of the trained vocabulary. Target: conversion under 0.3 ms.
//
// Query: an L1 query for the 50 best of 10 000 entries (each entry: a generated image's
// descriptors with a few bits flipped and a fifth dropped, like revisited views), through the
// inverted index. Twin: L1 scoring of the query against every stored vector, then the best 50.
// Target: query under 2 ms.
//
// Inputs are built once before timing (training takes some seconds); pools of inputs are
// cycled so caches don't flatter. The summary after the tables quotes the times and ratios.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loop-closure/BoW/TemplatedDatabase.h"
#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/BoWUtils/Random.h"
#include "support/bow_files.h"
#include "support/bow_images.h"

namespace {

using BoW::BowVector;
using BoW::BriefDatabase;
using BoW::BriefVocabulary;
using BoW::FeatureVector;
using mirtal_test::Descriptor;
using mirtal_test::Descriptors;

const int kTrainingImages = 300;
const int kDescriptorsPerConversion = 500;
const int kEntries = 10000;
const int kMaxResults = 50;

// Flips about `mean_flips` random bits (Poisson) of d.
Descriptor jittered(const Descriptor& d, double mean_flips, std::mt19937& rng) {
  Descriptor out = d;
  std::poisson_distribution<int> flips(mean_flips);
  for (int n = flips(rng); n > 0; --n) out.flip(rng() % out.size());
  return out;
}

struct Data {
  std::vector<Descriptors> training;
  std::unique_ptr<BriefVocabulary> trained;
  std::unique_ptr<BriefVocabulary> full;
  std::vector<Descriptors> conversions;  // pool of 500-descriptor sets, from images not trained on
  double trained_distances = 0;          // Hamming distances per descent
  std::unique_ptr<BriefDatabase> db;
  std::vector<BowVector> stored;         // the entries' vectors, for the brute force
  std::vector<BowVector> queries;
  double postings_per_query = 0;         // inverted-row elements a query walks
};

std::unique_ptr<BriefVocabulary> fullTree() {
  // Complete tree, nodes numbered level by level: level l holds 10^l nodes.
  std::mt19937_64 rng(99);
  mirtal_test::VocabularyFile f;
  f.k = 10;
  f.L = 6;
  int32_t next = 1, level_start = 0, level_size = 1;  // the root alone at level 0
  for (int level = 1; level <= 6; ++level) {
    const int32_t first = next;
    for (int32_t p = 0; p < level_size; ++p) {
      for (int c = 0; c < 10; ++c) {
        const double weight = level == 6 ? 0.5 + (rng() % 1000) / 250.0 : 0.0;
        f.nodes.push_back({next++, level_start + p, weight, {rng(), rng(), rng(), rng()}});
      }
    }
    level_start = first;
    level_size *= 10;
  }
  for (int32_t w = 0; w < level_size; ++w) f.words.push_back({level_start + w, w});
  const std::string path = mirtal_test::scratchPath("full_k10_L6.voc");
  mirtal_test::writeFile(path, f.bytes());
  return std::unique_ptr<BriefVocabulary>(new BriefVocabulary(path));
}

Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    std::fprintf(stderr, "building inputs: %d training images, k = 10, L = 6 training, full tree, %d entries...\n",
                 kTrainingImages, kEntries);
    out->training = mirtal_test::trainingSet(kTrainingImages, 1000, 640, 480);
    BoWUtils::Random::SeedRandOnce(1);
    out->trained.reset(new BriefVocabulary(10, 6, BoW::TF_IDF, BoW::L1_NORM));
    out->trained->create(out->training);
    out->full = fullTree();

    // Conversion pool: descriptors of 30 further images, in sets of 500.
    Descriptors fresh;
    for (const Descriptors& image : mirtal_test::trainingSet(30, 5000, 640, 480)) fresh.insert(fresh.end(), image.begin(), image.end());
    for (size_t at = 0; at + kDescriptorsPerConversion <= fresh.size(); at += kDescriptorsPerConversion) {
      out->conversions.emplace_back(fresh.begin() + at, fresh.begin() + at + kDescriptorsPerConversion);
    }
    mirtal_test::VocabularyProbe probe;
    probe = *out->trained;
    size_t distances = 0, n = 0;
    for (const Descriptor& x : out->conversions[0]) {
      BoW::NodeId id = 0;
      while (!probe.children(id).empty()) {
        distances += probe.children(id).size();
        BoW::NodeId best = probe.children(id)[0];
        double best_d = 1e9;
        for (BoW::NodeId c : probe.children(id)) {
          const double dd = BoW::FBrief::distance(x, probe.descriptor(c));
          if (dd < best_d) {
            best_d = dd;
            best = c;
          }
        }
        id = best;
      }
      ++n;
    }
    out->trained_distances = static_cast<double>(distances) / n;

    // Database of revisited views.
    out->db.reset(new BriefDatabase(*out->trained, true, 2));
    std::mt19937 rng(7);
    std::bernoulli_distribution keep(0.8);
    for (int e = 0; e < kEntries; ++e) {
      Descriptors view;
      for (const Descriptor& x : out->training[e % kTrainingImages]) {
        if (keep(rng)) view.push_back(jittered(x, 6.0, rng));
      }
      BowVector v;
      FeatureVector fv;
      out->db->getVocabulary()->transform(view, v, fv, 2);
      out->db->add(v, fv);
      out->stored.push_back(v);
    }
    for (int q = 0; q < 32; ++q) {
      Descriptors view;
      for (const Descriptor& x : out->training[rng() % kTrainingImages]) {
        if (keep(rng)) view.push_back(jittered(x, 8.0, rng));
      }
      BowVector v;
      out->db->getVocabulary()->transform(view, v);
      out->queries.push_back(v);
    }
    std::map<BoW::WordId, int> row_length;
    for (const BowVector& v : out->stored) {
      for (const auto& w : v) ++row_length[w.first];
    }
    double postings = 0;
    for (const BowVector& q : out->queries) {
      for (const auto& w : q) postings += row_length.count(w.first) ? row_length[w.first] : 0;
    }
    out->postings_per_query = postings / out->queries.size();
    std::fprintf(stderr, "trained vocabulary: %u words, %.1f distances per descent; full tree: %u words\n",
                 out->trained->size(), out->trained_distances, out->full->size());
    return out;
  }();
  return *d;
}

void BM_Conversion(benchmark::State& state, const BriefVocabulary* (*voc)(), double distances) {
  const Data& d = data();
  const BriefVocabulary& v = *voc();
  size_t i = 0;
  for (auto _ : state) {
    BowVector bv;
    FeatureVector fv;
    v.transform(d.conversions[i++ % d.conversions.size()], bv, fv, 2);
    benchmark::DoNotOptimize(bv);
    benchmark::DoNotOptimize(fv);
  }
  state.SetItemsProcessed(state.iterations() * kDescriptorsPerConversion);
  state.counters["distances"] = distances * kDescriptorsPerConversion;
}

const BriefVocabulary* trainedVoc() { return data().trained.get(); }
const BriefVocabulary* fullVoc() { return data().full.get(); }

// Nearest word of every descriptor by scanning all words (ties to the lower word id).
void BM_ConversionExhaustive(benchmark::State& state) {
  const Data& d = data();
  const BriefVocabulary& v = *d.trained;
  std::vector<Descriptor> words;
  for (BoW::WordId w = 0; w < v.size(); ++w) words.push_back(v.getWord(w));
  size_t i = 0;
  for (auto _ : state) {
    BowVector bv;
    for (const Descriptor& x : d.conversions[i++ % d.conversions.size()]) {
      BoW::WordId best = 0;
      double best_d = 1e9;
      for (BoW::WordId w = 0; w < words.size(); ++w) {
        const double dd = BoW::FBrief::distance(x, words[w]);
        if (dd < best_d) {
          best_d = dd;
          best = w;
        }
      }
      bv.addWeight(best, v.getWordWeight(best));
    }
    bv.normalize(BoW::L1);
    benchmark::DoNotOptimize(bv);
  }
  state.SetItemsProcessed(state.iterations() * kDescriptorsPerConversion);
  state.counters["distances"] = static_cast<double>(words.size()) * kDescriptorsPerConversion;
}

void BM_Query(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0;
  BoW::QueryResults ret;
  for (auto _ : state) {
    d.db->query(d.queries[i++ % d.queries.size()], ret, kMaxResults, -1);
    benchmark::DoNotOptimize(ret.data());
  }
  state.counters["postings"] = d.postings_per_query;
}

void BM_QueryBruteForce(benchmark::State& state) {
  const Data& d = data();
  const BoW::L1Scoring scoring;
  std::vector<BoW::Result> all(d.stored.size());
  size_t i = 0;
  for (auto _ : state) {
    const BowVector& q = d.queries[i++ % d.queries.size()];
    for (size_t e = 0; e < d.stored.size(); ++e) all[e] = BoW::Result(static_cast<BoW::EntryId>(e), scoring.score(q, d.stored[e]));
    std::partial_sort(all.begin(), all.begin() + kMaxResults, all.end(), BoW::Result::gt);
    benchmark::DoNotOptimize(all.data());
  }
}

// Records each run's time for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") times[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // in the runs' unit (µs)
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  data();
  benchmark::RegisterBenchmark("Conversion/trained", BM_Conversion, trainedVoc, data().trained_distances)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Conversion/full_tree", BM_Conversion, fullVoc, 60.0)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Conversion/trained_exhaustive", BM_ConversionExhaustive)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Query/inverted_index", BM_Query)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Query/brute_force", BM_QueryBruteForce)->Unit(benchmark::kMicrosecond);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto t = [&](const char* name) {
    const auto it = reporter.times.find(name);
    return it == reporter.times.end() ? NAN : it->second;
  };
  const auto verdict = [](double ms, double target) { return std::isnan(ms) ? "not run" : ms < target ? "met" : "NOT met"; };
  std::printf("\nconversion of %d descriptors (target < 0.3 ms):\n", kDescriptorsPerConversion);
  std::printf("  trained vocabulary  %8.3f ms  (%s), exhaustive scan %8.3f ms = %.0fx\n", t("Conversion/trained") / 1e3,
              verdict(t("Conversion/trained") / 1e3, 0.3), t("Conversion/trained_exhaustive") / 1e3,
              t("Conversion/trained_exhaustive") / t("Conversion/trained"));
  std::printf("  full tree           %8.3f ms  (%s)\n", t("Conversion/full_tree") / 1e3,
              verdict(t("Conversion/full_tree") / 1e3, 0.3));
  std::printf("query of %d entries for the best %d (target < 2 ms):\n", kEntries, kMaxResults);
  std::printf("  inverted index      %8.3f ms  (%s), brute force %8.3f ms = %.0fx\n", t("Query/inverted_index") / 1e3,
              verdict(t("Query/inverted_index") / 1e3, 2.0), t("Query/brute_force") / 1e3,
              t("Query/brute_force") / t("Query/inverted_index"));
  return 0;
}
