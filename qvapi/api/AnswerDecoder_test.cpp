#include "qvapi/api/AnswerDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/Task.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr unsigned kQueryWord = routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs);

// Job n of an answer: two steps, one of them placed on machines, texts of every length mod 4
// (so that padding is copied), vectors, a node with a task and an instance.
Job* makeJob(int n) {
  auto* job = new Job;
  job->setScheddHost("sched.example.org");
  job->setNumber(n);
  job->name = string("job") + n + std::string(static_cast<size_t>(n % 4), 'x').c_str();
  job->submitHost = "login1";
  job->queueDate = 1700000000 + n;
  auto* cred = new Credential;
  cred->userName = n % 2 == 0 ? "ann" : "bo";
  cred->uid = 1000 + n % 2;
  cred->groupName = "staff";
  job->setCredential(cred);
  for (int k = 0; k < 2; k++) {
    auto* s = new Step;
    s->setNumber(k);
    s->setName(k == 0 ? "compile" : "run");
    s->setState(k == 0 ? STATE_RUNNING : STATE_IDLE);
    s->flags = Step::USER_HOLD;
    s->stepVars().jobClass = k == 0 ? "small" : "large";
    s->stepVars().environment = {"A=1", string("N=") + n};
    s->stepVars().cpuLimit.setHard(600 + n);
    if (k == 0) {
      Status* st = s->addMachineStatus("m1.example.org");
      st->state(Status::RUNNING);
      st->setMessage("started", Status::MSG_INFO);
    }
    auto* node = new Node;
    node->name = "n0";
    node->requirements = "(Arch == \"x86_64\")";
    auto* task = new Task;
    task->kind = Task::MASTER;
    task->taskVars().executable = "/bin/a.out";
    auto* ti = new TaskInstance;
    ti->taskId = n;
    ti->machine = "m1";
    task->instances.append(ti);
    node->tasks.append(task);
    s->nodes.append(node);
    job->addStep(s);
  }
  job->get_ref("test");
  return job;
}

// The bytes of e routed as a query answer routes it.
std::vector<char> bytesOf(Element* e) {
  MemoryStream out;
  RouteWordScope scope(out, kQueryWord);
  EXPECT_TRUE(out.route(e));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

// The bytes of a record just decoded (no reference held yet: one is taken for the routing, as a
// query's answer takes one to keep it), which is then freed.
std::vector<char> bytesOfDecoded(ElementPtr e) {
  Context* c = element_cast<Context>(e).release();
  if (c == nullptr) return bytesOf(e.get());
  c->get_ref("test");
  std::vector<char> b = bytesOf(c);
  c->rel_ref("test");
  return b;
}

// An answer of `jobs` jobs and the ending integer, as a daemon writes it.
std::vector<char> answerOf(int jobs, int ending) {
  MemoryStream out;
  RouteWordScope scope(out, kQueryWord);
  for (int n = 0; n < jobs; n++) {
    Job* job = makeJob(n);
    Element* e = job;
    EXPECT_TRUE(out.route(e));
    job->rel_ref("test");
  }
  IntegerElement end(ending);
  Element* e = &end;
  EXPECT_TRUE(out.route(e));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

// The same answer decoded one element after the other on this thread, as each element's
// bytes re-routed; the integer is not among them.
std::vector<std::vector<char>> decodedInline(const std::vector<char>& answer, const std::vector<int>* keep) {
  MemoryStream in(answer.data(), static_cast<int>(answer.size()));
  ReceiveFilterScope only(keep);
  std::vector<std::vector<char>> out;
  for (;;) {
    ElementPtr e = Element::route_decode(in);
    if (e == nullptr || e->type() == QV_INTEGER) break;
    out.push_back(bytesOfDecoded(std::move(e)));
  }
  return out;
}

// What the decoder gives back: each element re-routed, the ending value, whether read() held.
struct Decoded {
  bool ok = false;
  std::vector<std::vector<char>> elements;
  std::vector<int> numbers;  // each job's number
  int ending = -1;
};

Decoded decodeWith(const std::vector<char>& answer, int workers, const std::vector<int>* keep) {
  MemoryStream in(answer.data(), static_cast<int>(answer.size()));
  AnswerDecoder d(workers, keep);
  std::vector<ElementPtr> elements;
  ElementPtr ending;
  Decoded r;
  r.ok = d.read(in, &elements, &ending);
  if (!r.ok) {
    EXPECT_TRUE(elements.empty() && ending == nullptr) << "a refused answer hands nothing back";
    return r;
  }
  for (ElementPtr& e : elements) {
    auto* j = dynamic_cast<Job*>(e.get());
    r.numbers.push_back(j != nullptr ? j->number() : -1);
    r.elements.push_back(bytesOfDecoded(std::move(e)));
  }
  ending->to_int(r.ending);
  return r;
}

TEST(AnswerDecoder, CopiesAnElementByteForByte) {
  Job* job = makeJob(7);
  const std::vector<char> bytes = bytesOf(job);
  job->rel_ref("test");
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  MemoryStream out;
  int type = 0;
  ASSERT_EQ(answer_decode::copyElement(in, out, &type), 1);
  EXPECT_EQ(type, QV_CONTEXT);
  EXPECT_EQ(in.remaining(), 0);
  EXPECT_EQ(std::vector<char>(out.bytes(), out.bytes() + out.size()), bytes);
}

// Every size around the batch boundaries, with one worker and with several: the jobs come
// back in the answer's order, each decoded exactly as the same bytes decode on the reading
// thread, with the receive filter or without it.
TEST(AnswerDecoder, DecodesAsTheStreamWouldInOrderWhateverTheBatches) {
  const std::vector<int> listing = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006,
                                    40012, 23004, 42003, 40051, 40052, 40010, 40002, 40091};
  std::vector<int> sortedListing = listing;
  std::sort(sortedListing.begin(), sortedListing.end());
  const int b = AnswerDecoder::kBatchElements;
  struct Case {
    int jobs, workers;
    bool filtered;
  } cases[] = {
      {0, 4, false},         {1, 4, false},         {b - 1, 1, false},    {b, 4, false},         {b + 1, 4, true},
      {3 * b + 5, 1, false}, {3 * b + 5, 4, false}, {3 * b + 5, 4, true}, {9 * b + 3, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.workers << " workers"
                                    << (c.filtered ? ", filtered" : ""));
    const std::vector<int>* keep = c.filtered ? &sortedListing : nullptr;
    const std::vector<char> answer = answerOf(c.jobs, 9);
    Decoded d = decodeWith(answer, c.workers, keep);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.ending, 9);
    std::vector<int> expected;
    for (int n = 0; n < c.jobs; n++) expected.push_back(n);
    EXPECT_EQ(d.numbers, expected);
    EXPECT_TRUE(d.elements == decodedInline(answer, keep));
  }
}

// An answer cut anywhere, or with a word that is no element's, is refused whole: nothing
// handed back, nothing leaked (the sanitizer trees check), the workers stopped.
TEST(AnswerDecoder, RefusesAnAnswerCutShortOrOutOfStep) {
  const int b = AnswerDecoder::kBatchElements;
  const std::vector<char> whole = answerOf(2 * b + 3, 9);
  const size_t oneJob = answerOf(1, 9).size() - answerOf(0, 9).size();
  struct Case {
    const char* name;
    size_t keep;   // bytes of the answer kept
    bool garbage;  // a word that is no type code follows
  } cases[] = {
      {"nothing", 0, false},
      {"inside the first job", oneJob / 2, false},
      {"after the first job", oneJob, false},
      {"inside a later batch", oneJob * static_cast<size_t>(b + 7) + 12, false},
      {"before the ending integer", whole.size() - 8, false},
      {"inside the ending integer", whole.size() - 4, false},
      {"an unknown type code after two batches", oneJob * static_cast<size_t>(2 * b), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep));
    if (c.garbage) cut.insert(cut.end(), {0x7f, 0x7f, 0x7f, 0x7f, 0, 0, 0, 0});
    for (int workers : {1, 4}) {
      Decoded d = decodeWith(cut, workers, nullptr);
      EXPECT_FALSE(d.ok) << workers << " workers";
    }
  }
}

}  // namespace
