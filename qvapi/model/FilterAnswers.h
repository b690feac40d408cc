// FilterAnswersScope: while it lives on a thread, the records this thread encodes under the
// given filter (the running transaction's RouteFilter) ask that filter once per class of
// record which attributes may go, instead of once per record. Meant for one answer of a query
// whose data filter is fixed for the whole answer (a listing of a whole queue routes a hundred
// thousand records of a handful of classes); a filter whose allowsSpecification answers change
// while the scope lives must not be given. Under another filter, or none, encoding is as
// always. Contained elements are still asked of enableRoute one by one. Scopes nest (the inner
// one applies until it ends).
//
// Thread safety: confined to the thread that made it; the filter must outlive the scope.
#ifndef QV_MODEL_FILTERANSWERS_H
#define QV_MODEL_FILTERANSWERS_H

class RouteFilter;

class FilterAnswersScope {
 public:
  explicit FilterAnswersScope(const RouteFilter* filter);
  ~FilterAnswersScope();
  FilterAnswersScope(const FilterAnswersScope&) = delete;
  FilterAnswersScope& operator=(const FilterAnswersScope&) = delete;

  struct Memo;

 private:
  Memo* memo_;
  Memo* outer_;
};

#endif
