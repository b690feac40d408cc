// ReturnData: the answer a remote command or job sends back to the process waiting for it
// — result code (1 at construction), the waiting host and port (-1), the command answered
// (-1), the answer's ReturnCmdType, flags (0; 1 once sent by a remote query or command),
// the creation time, the accumulated message text, for jobs the job id and its schedd, and
// whether it is information or the outcome (ReturnDataType).
// Subclasses add what their answer carries.
//
// Thread safety: needs external locking (reference counted; built by one thread and sent).
#ifndef QV_MODEL_RETURNDATA_H
#define QV_MODEL_RETURNDATA_H

#include <vector>

#include "qvapi/model/ModelContext.h"
#include "qvapi/model/ModelRows.h"

// Where an answer goes: 0 through the origin cluster's outbound schedd, 1 straight to the
// waiting process.
enum ReturnCmdType : int { RETURN_VIA_SCHEDD = 0, RETURN_DIRECT = 1 };

// What an answer is to the waiting command: information to show while it waits (0), or the
// outcome that ends the wait (1).
enum ReturnDataType : int { RETURN_INFORMATION = 0, RETURN_OUTCOME = 1 };

class ReturnData : public ModelContext {
 public:
  explicit ReturnData(int type = RETURN_VIA_SCHEDD);
  int sub_type() const override { return QV_ReturnData; }
  void visitFields(FieldVisitor& v) override;

  // Appends text to the messages.
  void addMessage(const string& text) { messages += text; }
  // The records an answer carries (null for an answer without a record list).
  virtual const RefList<Context>* recordList() const { return nullptr; }

  int rc = 1;
  string desthostname;
  int socketport = -1;
  int cmd = -1;
  int type = RETURN_VIA_SCHEDD;
  int flags = 0;
  int timestamp = 0;
  string messages;
  string jobId;
  string jobScheddHost;
  // ReturnDataType; an outcome unless the sender says otherwise.
  int dataType = RETURN_OUTCOME;

 protected:
  static std::vector<const SpecRow*> rowsWith(int subType) { return rowsOfOwners({QV_ReturnData, subType}); }
};

#define QV_RETURNDATA_CLASS(SubType)                                               \
  int sub_type() const override { return SubType; }                                \
  const std::vector<const SpecRow*>& modelRows() const override {                  \
    static const std::vector<const SpecRow*> rows = ReturnData::rowsWith(SubType); \
    return rows;                                                                   \
  }

// Answers that carry records: jobs (owned), machines, clusters, multicluster records, a
// Gridframe machine. The list holds one reference on each record.
template <int SubType, int ListSpec>
class RecordReturnData : public ReturnData {
 public:
  explicit RecordReturnData(int type = RETURN_VIA_SCHEDD) : ReturnData(type) {}
  QV_RETURNDATA_CLASS(SubType)
  void visitFields(FieldVisitor& v) override {
    ReturnData::visitFields(v);
    v.list(ListSpec, records);
  }
  const RefList<Context>* recordList() const override { return &records; }
  RefList<Context> records;
};

using QJobReturnData = RecordReturnData<QV_ReturnData_Kind75, QV_SPEC_QJRD_RECORDS>;
using QmachineReturnData = RecordReturnData<QV_ReturnData_Kind77, QV_SPEC_QMRD_RECORDS>;
using QclusterReturnData = RecordReturnData<QV_ReturnData_Kind78, QV_SPEC_QCRD_RECORDS>;
using QMclusterReturnData = RecordReturnData<QV_ReturnData_Kind79, QV_SPEC_QMCRD_RECORDS>;
// The Gridframe machine query: the one GfMachine the central manager gave, none when it had
// none to give.
using QgfReturnData = RecordReturnData<QV_ReturnData_Kind80, QV_SPEC_QGFRD_RECORDS>;

// The answer of a class query: class names, maximum and free slots and constraints as the
// central manager sent them, then the names of the answering schedd's own classes.
class QclassReturnData : public ReturnData {
 public:
  explicit QclassReturnData(int type = RETURN_VIA_SCHEDD) : ReturnData(type) {}
  QV_RETURNDATA_CLASS(QV_ReturnData_Kind87)
  void visitFields(FieldVisitor& v) override;
  std::vector<string> classNames;
  std::vector<int> maxSlots;
  std::vector<int> freeSlots;
  std::vector<int> constraints;
  std::vector<string> localClassNames;
};

// The answer of a modify: one text and one result per step.
class ModifyReturnData : public ReturnData {
 public:
  explicit ModifyReturnData(int type = RETURN_VIA_SCHEDD) : ReturnData(type) {}
  QV_RETURNDATA_CLASS(QV_ReturnData_Kind88)
  void visitFields(FieldVisitor& v) override;
  std::vector<string> texts;
  std::vector<int> results;
};

// The answer to a waiting checkpoint command, made from the final update.
class CkptReturnData : public ReturnData {
 public:
  explicit CkptReturnData(int type = RETURN_VIA_SCHEDD) : ReturnData(type) {}
  QV_RETURNDATA_CLASS(QV_ReturnData_Kind89)
  void visitFields(FieldVisitor& v) override;
  int returnKind = 0;
  string stepId;
  int event = 0;
};

#endif
