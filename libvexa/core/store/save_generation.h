// Saves as generations. A save (vexa_begin_save .. vexa_end_save) writes
// several units one after the other, each atomic on its own: the project
// database's tables, the track file, the feature and match files. Every unit
// a save writes carries the save's generation (table savegen); the project
// database marks the save pending before the first unit is written and
// records the generation after the last one. An open that finds a pending
// mark knows that units of two saves may stand side by side and reconciles
// the project with what is stored. Jobs and stages that write the store run
// inside one save (SaveScope); saves begun inside it join it.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "vexa/records.h"

namespace varelto {

// The generation of the save the context has open, 0 when none.
int64_t open_save_generation(const vexa_t *ctx);

// Inside a data file writer's transaction: stamps the file with the open
// save's generation. True when stamped or when no save is open.
bool stamp_data_unit(sqlite3 *db, const vexa_t *ctx);

// Inside a project database writer's transaction: marks the open save
// pending in the project. True when marked or when no save is open.
bool mark_save_pending(sqlite3 *db, const vexa_t *ctx);

// Before a data file unit of the open save is written: the project is marked
// pending once, by the save's first unit (true when marked, when no save is
// open or when the project does not exist yet).
bool ensure_save_marked(const vexa_t *ctx);

// A writer could not write its unit inside the context's open save: the
// save ends without recording its generation, and the next open reconciles.
void note_save_failure(const vexa_t *ctx);

// Begins a save of the context's project (mark_now: marks the project
// pending at once, else with the first unit written) or joins the one the
// context has open; 1, or 0 with a line. Ends it: the outermost end records
// the generation when every part completed and every unit was written, and
// only when the save wrote anything.
int begin_save(vexa_t *ctx, bool mark_now);
int end_save(vexa_t *ctx, bool completed);

// A writer session of data kind `kind` (the kept connection of the single
// feature or match file, from its begin to its end): begins a save of its
// own, or joins the one the context has open, so that units written one by
// one outside any save are still a generation. Ending a session that began
// none does nothing.
void begin_session_save(vexa_t *ctx, int kind);
void end_session_save(vexa_t *ctx, int kind);

// The context is released (or made anew) with a save still open: the save
// is given up where it stands (the project keeps its mark for the next open),
// and a context made later at the same address begins saves of its own
// instead of joining one that no longer exists.
void forget_open_saves(const vexa_t *ctx);

// One save around a job or a stage that writes several units: begun when the
// context holds a project, ended when the scope ends. Writers run whether or
// not it could begin. A part that stops on a failure of its own calls
// give_up(): the project keeps its mark for the next open. Mark units that
// others write (nodes of a cluster) with mark_now.
class SaveScope {
public:
    explicit SaveScope(vexa_t *ctx, bool mark_now = false);
    ~SaveScope();
    SaveScope(const SaveScope &) = delete;
    SaveScope &operator=(const SaveScope &) = delete;
    void give_up() { gave_up_ = true; }

private:
    vexa_t *ctx_;
    bool open_ = false;
    bool gave_up_ = false;
};

// The generation a data unit is stamped with: 0 when written by no save, -1
// when the stamp cannot be read.
int64_t unit_generation(sqlite3 *db);

// The project's save record: the last generation recorded and the one of a
// save that began and has not been recorded (0: none).
struct SaveMark {
    int64_t generation = 0;
    int64_t pending = 0;
};
// Reads the project's record; a project without one has none (false only
// when the table exists and cannot be read).
bool read_save_mark(sqlite3 *db, SaveMark &mark);

// After a project was read into the context: when its last save was
// interrupted, takes the counts from what is stored (photo feature counts,
// pair match counts), removes tie-point observations whose features are gone
// from the track file, stores the result and prints one line saying so. A
// project the process may not write is reconciled in the context only (the
// counts); its files, the track file's observations included, stay as they
// are and keep the mark for the next open with write access. `project`: the
// open reader's connection to the project database, used for the write when
// it may write the file (else the project is opened anew).
void reconcile_interrupted_save(vexa_t *ctx, const SaveMark &mark, sqlite3 *project = nullptr);

}  // namespace varelto
