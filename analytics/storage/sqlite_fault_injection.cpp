/*
 * Wraps SQLite's default VFS so that tests can make file reads, writes and syncs fail on purpose.
 * Every file and VFS callback is handed on to the VFS that was the default at construction. Reads,
 * writes and syncs are counted first, and an armed SQLite error is answered in place of the real
 * call when the count reaches the armed number. SQLite calls these plain C callbacks with no
 * instance, so the counters, the armed failure and the one-shot write hook live in file-scope
 * globals. The class's methods only arm, read and reset those globals. Each opened file is a
 * FaultFile followed, in the same allocation, by the underlying VFS's file.
 */
#include "analytics/storage/sqlite_fault_injection.h"

#include <cstring>
#include <mutex>

namespace {

// The one active instance's state; the VFS callbacks are plain C functions.
struct FaultState {
  // Indexed by the integer value of Call (kRead 0, kWrite 1, kSync 2); each slot is the number of
  // calls of that kind since the last clear().
  std::atomic<int64_t> counts[3] = {0, 0, 0};
  // -1 disarms the count-based failure: Check() then only counts.
  std::atomic<int> armedCall{-1};
  std::atomic<int64_t> armedAt{0};
  std::atomic<int> code{SQLITE_IOERR};
  // Set by every failure this file answers; the one-shot path fails only while it is still false.
  std::atomic<bool> fired{false};
  std::atomic<bool> persistent{false};  // Every call from armedAt on fails, not only that one.
  std::atomic<bool> syncsReachDisk{true};
  std::atomic<int64_t> badReadsFrom{-1};  // Main database reads from this byte on fail; -1: none.
};
FaultState gState;
// The VFS that every callback forwards to, stored by the constructor because the callbacks receive
// no instance.
sqlite3_vfs* gUnderlying = nullptr;

// The hook that runs before one write (beforeNthWrite), and the write it waits for.
std::mutex gHookMu;
std::function<void()> gHook;  // Guarded by gHookMu.
// 0 means no hook is waiting; otherwise the write number, counted from the last beforeNthWrite(),
// that runs the hook.
std::atomic<int64_t> gHookAt{0};
std::atomic<int64_t> gHookWrites{0};

void RunWriteHookIfDue() {
  // Example: after beforeNthWrite(3, h), the third write raises gHookWrites to 3 and runs h; later
  // writes raise it to 4, 5 and so on, so it never matches again.
  if (gHookAt.load() == 0 || ++gHookWrites != gHookAt.load()) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMu);
    // Swapping the hook out empties gHook, so it runs once. Running it after the lock is released
    // lets the hook call beforeNthWrite() without blocking on gHookMu.
    hook.swap(gHook);
  }
  if (hook) hook();
}

// Counts the call and answers the armed error when it is the one to fail.
int Check(ZIVSqliteFaultInjection::Call call) {
  const int kind = static_cast<int>(call);
  // Counted before the armed kind is checked, so count() reports every call whether or not a
  // failure is armed.
  const int64_t n = ++gState.counts[kind];
  if (gState.armedCall.load() != kind) return SQLITE_OK;
  // Example: failFrom(kWrite, 3) lets writes 1 and 2 through, then answers the code for write 3
  // and every later write until clear().
  if (gState.persistent.load() && n >= gState.armedAt.load()) {
    gState.fired = true;
    return gState.code.load();
  }
  // Example: failNth(kSync, 2) answers the code for the second sync only; exchange() keeps the
  // failure to one even if the count were to match again.
  if (n == gState.armedAt.load() && !gState.fired.exchange(true)) return gState.code.load();
  return SQLITE_OK;
}

// Our file: the base, then the underlying VFS's file right behind it.
struct FaultFile {
  // base must be the first member so that the sqlite3_file pointer SQLite passes in can be cast to
  // FaultFile.
  sqlite3_file base;
  sqlite3_file* real;
  bool mainDatabase;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

int Close(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  // With no methods, the underlying open left nothing to close.
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = Check(ZIVSqliteFaultInjection::Call::kRead)) return rc;
  const int64_t bad = gState.badReadsFrom.load();
  // Fails any main-database read whose last byte lies at or past the offset. Example: with 4096
  // set, 4096 bytes at offset 0 ends before it and passes, while 100 bytes at 4000 reach 4100 and
  // fail. The read was already counted.
  if (bad >= 0 && reinterpret_cast<FaultFile*>(f)->mainDatabase && offset + amount > bad) {
    gState.fired = true;
    return gState.code.load();
  }
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  RunWriteHookIfDue();
  // The hook runs before the check, so it sees the files as they are before this write, even when
  // the write is then failed.
  if (int rc = Check(ZIVSqliteFaultInjection::Call::kWrite)) return rc;
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (int rc = Check(ZIVSqliteFaultInjection::Call::kSync)) return rc;
  // A sync that skips the disk is still counted and can still fail, and it reports success.
  if (!gState.syncsReachDisk.load()) return SQLITE_OK;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}

// Version 2: no memory-mapped reads, so that every read is a call we can count.
const sqlite3_io_methods kMethods = {2,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     nullptr,
                                     nullptr};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* ours = reinterpret_cast<FaultFile*>(file);
  // ours + 1 points just past the FaultFile, into the extra underlying szOsFile bytes the
  // constructor asked for.
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // Zeroed first so that pMethods reads as null when the underlying xOpen never sets it.
  std::memset(ours->real, 0, static_cast<size_t>(gUnderlying->szOsFile));
  int rc = gUnderlying->xOpen(gUnderlying, name, ours->real, flags, outFlags);
  // The base gets methods only when the real file has them, so that SQLite closes what opened.
  ours->base.pMethods = ours->real->pMethods ? &kMethods : nullptr;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  return gUnderlying->xDelete(gUnderlying, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return gUnderlying->xAccess(gUnderlying, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return gUnderlying->xFullPathname(gUnderlying, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return gUnderlying->xDlOpen(gUnderlying, name); }
void DlError(sqlite3_vfs*, int size, char* out) { gUnderlying->xDlError(gUnderlying, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return gUnderlying->xDlSym(gUnderlying, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { gUnderlying->xDlClose(gUnderlying, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) {
  return gUnderlying->xRandomness(gUnderlying, size, out);
}
int Sleep(sqlite3_vfs*, int micros) { return gUnderlying->xSleep(gUnderlying, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return gUnderlying->xCurrentTime(gUnderlying, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  // A version-1 underlying VFS may lack this entry; 0 is answered then.
  return gUnderlying->xGetLastError ? gUnderlying->xGetLastError(gUnderlying, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return gUnderlying->xCurrentTimeInt64(gUnderlying, out);
}

}  // namespace

ZIVSqliteFaultInjection::ZIVSqliteFaultInjection() {
  sqlite3_initialize();
  // A null name asks SQLite for its current default VFS.
  underlying_ = sqlite3_vfs_find(nullptr);
  gUnderlying = underlying_;
  // Version 2 covers the fields up to xCurrentTimeInt64; the later system-call fields stay zero
  // from vfs_{}.
  vfs_.iVersion = 2;
  // Room for the FaultFile and, right behind it, the underlying VFS's file, which Open() places at
  // ours + 1.
  vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + underlying_->szOsFile;
  vfs_.mxPathname = underlying_->mxPathname;
  vfs_.zName = "quellmark-fault-injection";
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  vfs_.xAccess = Access;
  vfs_.xFullPathname = FullPathname;
  vfs_.xDlOpen = DlOpen;
  vfs_.xDlError = DlError;
  vfs_.xDlSym = DlSym;
  vfs_.xDlClose = DlClose;
  vfs_.xRandomness = Randomness;
  vfs_.xSleep = Sleep;
  vfs_.xCurrentTime = CurrentTime;
  vfs_.xGetLastError = GetLastError;
  vfs_.xCurrentTimeInt64 = CurrentTimeInt64;
  // Resets every count and disarms before the VFS becomes reachable.
  clear();
  // The 1 makes this VFS the default, so connections opened from now on use it.
  sqlite3_vfs_register(&vfs_, 1);
}

ZIVSqliteFaultInjection::~ZIVSqliteFaultInjection() {
  // Syncs reach the disk again and any waiting write hook is dropped.
  gState.syncsReachDisk = true;
  beforeNthWrite(0, nullptr);
  sqlite3_vfs_unregister(&vfs_);
  // Unregistering the default leaves another VFS as the default, so the underlying one is
  // registered again as default.
  sqlite3_vfs_register(underlying_, 1);  // The default again.
}

void ZIVSqliteFaultInjection::failNth(Call call, int64_t n, int code) {
  clear();
  gState.code = code;
  gState.armedAt = n;
  // Stored last, after clear() disarmed: a call on another thread sees either no armed kind or the
  // new code and number.
  gState.armedCall = static_cast<int>(call);
}

void ZIVSqliteFaultInjection::failFrom(Call call, int64_t n, int code) {
  clear();
  gState.code = code;
  gState.armedAt = n;
  gState.persistent = true;
  gState.armedCall = static_cast<int>(call);
}

void ZIVSqliteFaultInjection::failReadsFromOffset(int64_t offset, int code) {
  clear();
  gState.code = code;
  // armedCall stays -1 from clear(), so Check() only counts; the failure is answered in Read().
  gState.badReadsFrom = offset;
}

void ZIVSqliteFaultInjection::clear() {
  gState.armedCall = -1;
  gState.badReadsFrom = -1;
  gState.persistent = false;
  gState.fired = false;
  // Zeroing the counts makes failNth()'s n relative to this moment.
  for (auto& count : gState.counts) count = 0;
}

int64_t ZIVSqliteFaultInjection::count(Call call) const {
  return gState.counts[static_cast<int>(call)].load();
}

bool ZIVSqliteFaultInjection::fired() const { return gState.fired.load(); }

void ZIVSqliteFaultInjection::setSyncsReachDisk(bool reach) { gState.syncsReachDisk = reach; }

void ZIVSqliteFaultInjection::beforeNthWrite(int64_t n, std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lock(gHookMu);
    gHook = std::move(hook);
  }
  // The count restarts before gHookAt is set. Passing n 0 leaves no hook due.
  gHookWrites = 0;
  gHookAt = n;
}
