// A vocabulary tree for image retrieval: hierarchical k-means over byte
// descriptors (SIFT: 128 bytes) whose leaves are the visual words, inverted
// files of the database images, TF-IDF word weights and similarity scores.
//
// Use: Build from training descriptors, Flatten, ClearDatabase, add every
// database image with AddImageToDatabase, ComputeTFIDFWeights, then score
// query descriptor sets with ScoreQueryKeys. An image's vector holds, per
// word, (descriptors in the word) x idf, idf = ln(images / images holding
// the word), scaled so that its entries sum to 1. The similarity of a
// normalised query is the intersection of the two vectors, the sum over the
// words of the smaller entry (= 1 - |q - d|/2 in the L1 norm): 1 for the
// same descriptor set, 0 for sets without a shared informative word.
//
// Building and quantising are deterministic: the same training set gives
// the same tree on any number of threads.
#pragma once

#include <cstdint>
#include <memory>

namespace varelto {

// A node as callers see it. Only the root is handed out.
class VocabNode {
public:
    // Sets the scoring weight of the interior nodes. Scores count the
    // leaves (words) alone, so interior nodes always weigh 0; the call
    // exists for callers that set it and has no effect.
    void SetInteriorNodeWeight(int32_t level, double weight)
    {
        (void)level;
        (void)weight;
    }
};

class VocabTree {
public:
    VocabTree();
    ~VocabTree();
    VocabTree(const VocabTree &) = delete;
    VocabTree &operator=(const VocabTree &) = delete;

    // Builds the tree from n training descriptors of `dim` bytes (pointers
    // to each): every node splits its descriptors by k-means into at most
    // `branching` children, the best of `restarts` runs, down to `depth`
    // levels below the root; a node with no more descriptors than
    // `branching`, or whose descriptors are all equal, stays a leaf. Replaces
    // any earlier tree and empties the database. False (empty tree) when an
    // argument is out of range (n < 1, dim outside 1..1024, depth < 1,
    // branching < 2) or memory runs out. The descriptors are read only
    // during the call.
    bool Build(int32_t n, int32_t dim, int32_t depth, int32_t branching, int32_t restarts,
               const uint8_t *const *descriptors);
    // Lays the built tree out for quantising and numbers its words.
    // Called by the database operations when the caller has not.
    void Flatten();
    // Removes every database image; the tree stays.
    void ClearDatabase();
    // Adds database image `index` (0 or more) with n descriptors, consecutive
    // rows of `dim` bytes; with `words` (n entries) the word of each
    // descriptor. An index added twice collects both sets. False for an
    // empty tree, a negative index or n < 0, or when memory runs out.
    bool AddImageToDatabase(int32_t index, int32_t n, const uint8_t *descriptors, uint32_t *words = nullptr);
    // Computes the word weights for a database of `images` images (at least
    // the number added) and scales every database vector to sum 1.
    void ComputeTFIDFWeights(int32_t images);
    // The number of nodes (root included); also kept in the tree.
    int32_t CountNodes();
    VocabNode &root() { return root_; }
    // Writes one similarity per database image (`scores` holds
    // database_size() entries) of the query's n descriptors; `normalise`
    // scales the query vector to sum 1 (without it the intersection is
    // taken with the raw vector). Images sharing no weighted word get 0.
    // Before ComputeTFIDFWeights every score is 0.
    void ScoreQueryKeys(int32_t n, bool normalise, const uint8_t *descriptors, float *scores) const;

    // The largest database index added plus one.
    int32_t database_size() const;
    int32_t dim() const;
    int32_t depth() const;
    int32_t branching() const;
    int32_t word_count() const;
    int32_t node_count() const { return node_count_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    VocabNode root_;
    int32_t node_count_ = 0;
};

}  // namespace varelto
