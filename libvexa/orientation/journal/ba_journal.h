// The rollback journal of a bundle adjustment (the state of every tie point
// in a private temporary file) and the support validation that compares,
// photo by photo, the observations that supported the photo before and after
// the adjustment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vexa/orientation.h"

namespace varelto::orientation {

// One journal: the open read-write stream (nullptr when none) and the file's
// path (empty when none). The file is unlinked as soon as it is created, so
// it never outlives the process and nobody else can open it.
struct ba_journal_t {
    std::FILE *stream = nullptr;
    std::string path;
    uint64_t bytes = 0;   // written: points x record size + 24 x observations
    int32_t points = 0;   // point count at the save
};

// Writes the journal of all tie points of the context into a new temporary
// file ($TMPDIR or /tmp, prefix "pba") and prints "SFM_BA_JOURNAL ...". 1 when
// written; 0 otherwise (no folder, too little free space, no file, a short
// write, cancel), with the journal record empty and no file left.
int ba_journal_save(vexa_t *ctx, ba_journal_t *journal);

// Puts every point record and every observation's u1, v1 and sfm_state back
// as saved. 1 when all were read back; 0 on a short read, a failed seek, or
// points whose count or observation storage changed since the save (those
// are left as they are).
int ba_journal_restore(vexa_t *ctx, ba_journal_t *journal);

// The saved state of one observation.
struct ba_saved_observation_t {
    double u1;
    double v1;
    int32_t sfm_state;
};

// Reading the journal back point by point: rewind (clears the error state;
// false when the seek fails), then one point record and its saved
// observation states per call (false on a short read).
bool ba_journal_rewind(ba_journal_t *journal);
bool ba_journal_read_point(ba_journal_t *journal, wpt_t *saved, std::vector<ba_saved_observation_t> *obs);

// Closes the stream and deletes the file by its path (a file already gone is
// fine); the record is empty afterwards.
void ba_journal_close(ba_journal_t *journal);

// Closes the journal when it goes out of scope.
class JournalCloser {
public:
    explicit JournalCloser(ba_journal_t &journal) : journal_(journal) {}
    ~JournalCloser() { ba_journal_close(&journal_); }
    JournalCloser(const JournalCloser &) = delete;
    JournalCloser &operator=(const JournalCloser &) = delete;

private:
    ba_journal_t &journal_;
};

// The bit of the observation's cell in a 4 x 4 grid over the photo's image.
uint16_t ba_support_cell_bit(const pht_t *photo, const xpt_t *obs);

// Compares the support of every photo before the adjustment (the journal's
// points with the snapshot: exteriors by photo array position, calibrated
// camera blocks by camera array position) and after it (the live values);
// prints the support lines. A photo that had at least 32 supporting
// observations is rejected when fewer than 32 remain, when its support now
// covers fewer than min(3, before) cells, or when it lost more than a fifth
// and the robust cost did not fall. rejected_flags (by photo id - 1, may be
// nullptr) and rejections (may be nullptr) receive the rejected photos.
// 1 when no photo is rejected and everything could be read.
int ba_validate_support(vexa_t *ctx, ba_journal_t *journal, const exori_t *snapshot_exts,
                        const cam_param_t *snapshot_cams, uint8_t *rejected_flags, const char *stage,
                        int *rejections);

}  // namespace varelto::orientation
