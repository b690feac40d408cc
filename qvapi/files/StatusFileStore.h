// StatusFileStore: the step's status file as the store of its Status records. It owns (or
// borrows) a StatusFile; the startd and the starter keep this object as the step's status
// file, save their own records through file(), and attach it to the step's Status with
// Status::setStatusFile(store), detaching it before they free it.
//
// Thread safety: as StatusFile — needs external locking per object; any number of objects
// and processes may use one file at once.
#ifndef QV_FILES_STATUSFILESTORE_H
#define QV_FILES_STATUSFILESTORE_H

#include <memory>

#include "qvapi/files/StatusFile.h"
#include "qvapi/model/StatusRecordStore.h"

class StatusFileStore : public StatusRecordStore {
 public:
  // The status file of step stepId in executeDir (owned).
  StatusFileStore(const char* executeDir, const char* stepId);
  // A given status file by its path (owned).
  explicit StatusFileStore(const char* path);
  // Borrows f, which must outlive this object.
  explicit StatusFileStore(StatusFile& f);
  ~StatusFileStore() override;
  StatusFileStore(const StatusFileStore&) = delete;
  StatusFileStore& operator=(const StatusFileStore&) = delete;

  StatusFile& file() { return *file_; }

  void beginGroup() override { file_->hold(); }
  int endGroup() override { return file_->commit(); }
  int storeInt(int record, int value) override;
  int storeInt64(int record, int64_t value) override;
  int storeText(int record, const string& value) override;
  int storeUsage(int record, const rusage64& value) override;
  int loadInt(int record, int* value) override;
  int loadInt64(int record, int64_t* value) override;
  int loadText(int record, string* value) override;
  int loadUsage(int record, rusage64* value) override;

 private:
  std::unique_ptr<StatusFile> owned_;
  StatusFile* file_;
};

#endif
