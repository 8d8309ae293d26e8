// The project database's layout: creation texts of every table of the
// current format, the stored format version, and whole-table reads by column
// position.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace varelto::schema {

constexpr int kCurrentVersion = 78;

constexpr const char *kVersion = "create table if not exists version(version,edition,pathuseid);";
constexpr const char *kProject = "create table if not exists project(type,pid);";
constexpr const char *kPhoto =
    "create table if not exists photo (id integer primary "
    "key,path,width,height,icam,xs,ys,zs,phi,omega,kapa,rms,scale,thres,nf,nt);";
constexpr const char *kPhotoExt =
    "create table if not exists photoext (id integer primary key,channels,type,fisheye,k1,k2,k3,k4,b1,b2,b3);";
constexpr const char *kPhotoHarmo = "create table if not exists photoharmo (id integer primary key,a1,a2,a3,b1,b2,b3);";
constexpr const char *kPhotoPair =
    "create table if not exists "
    "photopair(left,right,ntest,ncoin,nfeat,ncheck,disp,overlap,f1,f2,f3,f4,f5,f6,f7,f8,f9,h1,h2,h3,h4,h5,h6,h7,"
    "h8,h9,xs,ys,zs,phi,omega,kapa,rms,e1,e2,e3,e4,e5,e6,e7,e8,e9);";
constexpr const char *kCtrlPoint = "create table if not exists ctrlpoint(name,type,wid,x,y,z);";
constexpr const char *kScale = "create table if not exists scale(left,right,length);";
constexpr const char *kCamera =
    "create table if not exists camera (id integer primary "
    "key,name,width,height,fx,fy,px,cx,cy,k1,k2,k3,p1,p2,k4,type);";
constexpr const char *kCalib =
    "create table if not exists calib (id integer primary key,width,height,fx,fy,px,cx,cy,k1,k2,k3,p1,p2,k4,type);";
constexpr const char *kFeatCfg =
    "create table if not exists featcfg "
    "(peakThreshold,nfeat,nmatch,npair,ncpu,gpu,bestgpu,maximg,minimg,level,maxangle);";
constexpr const char *kCodeCfg = "create table if not exists codecfg (bitnum,minarea,maxrms,maxrect);";
constexpr const char *kSbaCfg =
    "create table if not exists sbacfg (cx,cy,fx,fy,k1,k2,k3,p1,p2,ctrl,gpsh,gpsv,imu,iter,k4);";
constexpr const char *kPosCfg =
    "create table if not exists poscfg (usepos,possys,groundheight,overlap,camdir,caminc);";
constexpr const char *kTinCfg = "create table if not exists tincfg (depth,sample,loddepth,texsize,trinum);";
constexpr const char *kProjCfg = "create table if not exists projcfg (args,useegm,egmdelta);";
constexpr const char *kExtAlign = "create table if not exists ext_align (xs,ys,zs,phi,omega,kapa,rms);";
constexpr const char *kSbaRes = "create table if not exists sbares(nw,nx,np,npos,nctrl,rms);";
constexpr const char *kPosData =
    "create table if not exists posdata(id integer primary "
    "key,raw_xs,raw_ys,raw_zs,raw_phi,raw_omega,raw_kapa,xs,ys,zs,phi,omega,kapa);";
constexpr const char *kEleCfg = "create table if not exists elecfg (data_source,common_dist,feature_dist);";
// The per-project key of the data files, kept inside the encrypted database.
constexpr const char *kDataKey = "create table if not exists datakey(key);";

// The format version the file carries: the first cell of table version, or
// `fallback` when there is no row (new file, missing table).
int stored_version(sqlite3 *db, int fallback);

// A connection that a reader reads many tables through. `damaged` is set by
// every table read that failed for a reason other than a missing table (a
// damaged page, an I/O error, no memory), so that the reader can refuse the
// project instead of taking a damaged table for an empty one.
struct ReadSource {
    sqlite3 *db = nullptr;
    bool damaged = false;
    bool reported = false;  // the damage line was printed
    operator sqlite3 *() const { return db; }
};

// A whole table as text (SQLite's get-table): row 0 holds the column names,
// data rows count from 1. A table that does not exist reads as zero rows.
class TextTable {
public:
    TextTable(sqlite3 *db, const char *sql);
    // The same, noting a failed read (other than a missing table) in `src`.
    TextTable(ReadSource &src, const char *sql);
    ~TextTable();
    TextTable(const TextTable &) = delete;
    TextTable &operator=(const TextTable &) = delete;

    int rows() const { return rows_; }
    // True when the query failed for a reason other than a missing table.
    bool failed() const { return failed_; }
    int cols() const { return cols_; }
    // The cell of data row r (from 1) and column c (from 0); NULL for an SQL
    // NULL or a cell outside the table.
    const char *cell(int r, int c) const;

    // Parse a numeric cell into a field; a NULL or unparsable cell leaves
    // the field as it was.
    void get(int r, int c, int &out) const;
    void get(int r, int c, double &out) const;
    void get(int r, int c, float &out) const;
    void get(int r, int c, uint8_t &out) const;
    // Copies a text cell into a field of `size` bytes: NULL gives an empty
    // text, a longer text is cut (never inside a UTF-8 sequence).
    void get_text(int r, int c, char *out, size_t size) const;

private:
    char **cells_ = nullptr;
    int rows_ = 0;
    int cols_ = 0;
    bool failed_ = false;
};

// printf into a std::string (no length limit).
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A double as SQL literal text in the printf format `fmt` ("%.12f", "%f",
// "%.16e", ...). Values that printf cannot write as an SQL number are
// written so that SQLite stores them as it would a bound double: infinities
// as an overflowing literal, NaN as NULL.
std::string sql_real(const char *fmt, double value);

}  // namespace varelto::schema
