// A store that passes every operation to a real one, for tests that make one
// operation block or fail while the others work, or take the whole database
// down (`down`: every operation fails as an unreachable database does).
#pragma once

#include <atomic>
#include <memory>

#include "hub/store.h"

namespace orvex::hub {

// Stands between code that takes a Store and a real one, so that a test decides whether a call
// gets through. Operations returning a StoreResult go as a lambda to pass, which looks at down and
// then either returns an error or hands back the inner store's result unchanged. Apart from the
// two switches, state lives in the inner store. A derived class overrides one operation to block
// or fail it and calls the base method to let it go on.
class PassingStore : public Store {
 public:
  // Keeps a reference and owns nothing, so the inner store must outlive this object.
  explicit PassingStore(Store& inner) : inner_(inner) {}

  // Returns a plain string with no room for an error, so it answers even while down.
  std::string description() const override { return inner_.description(); }
  StoreResult<void> check() override { return pass([&] { return inner_.check(); }); }
  StoreResult<std::string> create_account(const std::string& digest, const std::optional<std::string>& name) override {
    return pass([&] { return inner_.create_account(digest, name); });
  }
  StoreResult<std::optional<std::string>> account_for_key(const std::string& digest) override {
    return pass([&] { return inner_.account_for_key(digest); });
  }
  StoreResult<SchemaPut> put_schema(const std::string& id, std::int64_t version, const std::string& document,
                                    const std::string& publisher) override {
    return pass([&] { return inner_.put_schema(id, version, document, publisher); });
  }
  StoreResult<bool> schema_published(const std::string& id, std::optional<std::int64_t> version) override {
    return pass([&] { return inner_.schema_published(id, version); });
  }
  StoreResult<std::optional<Listing>> put_decision(const Decision& decision) override {
    return pass([&] { return inner_.put_decision(decision); });
  }
  StoreResult<Listing> put_listing(const std::string& publisher, const std::string& schema_id, const std::string& model,
                                   std::int64_t price) override {
    return pass([&] { return inner_.put_listing(publisher, schema_id, model, price); });
  }
  // The group reaches the inner store as one call, so overriding put_decision in a derived class
  // does not touch decisions written here.
  StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) override {
    return pass([&] { return inner_.write_group(writes); });
  }
  StoreResult<std::vector<Listing>> listings() override { return pass([&] { return inner_.listings(); }); }
  StoreResult<std::vector<Listing>> listings_of(const std::string& publisher) override {
    return pass([&] { return inner_.listings_of(publisher); });
  }
  StoreResult<RecallOutcome> recall(const RecallRequest& request) override { return pass([&] { return inner_.recall(request); }); }
  StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) override { return pass([&] { return inner_.add_usage(deltas); }); }
  StoreResult<Usage> usage(const std::string& account) override { return pass([&] { return inner_.usage(account); }); }
  StoreResult<AccountSummary> account(const std::string& account) override { return pass([&] { return inner_.account(account); }); }
  StoreResult<DepositOutcome> credit(const std::string& account, std::int64_t micros,
                                     const ReplyKey* reply_key) override {
    return pass([&] { return inner_.credit(account, micros, reply_key); });
  }
  StoreResult<std::optional<KeptReply>> kept_reply(const std::string& account, const std::string& key,
                                                   std::int64_t now) override {
    return pass([&] { return inner_.kept_reply(account, key, now); });
  }
  StoreResult<std::vector<AccountSummary>> accounts() override { return pass([&] { return inner_.accounts(); }); }
  StoreResult<MoneyTotals> money_totals() override { return pass([&] { return inner_.money_totals(); }); }

  // Atomic so that a test can flip it while other threads use the store. It is read once as an
  // operation starts; one already inside the inner store runs on.
  std::atomic<bool> down = false;
  // Not atomic, so set it before raising down.
  StoreError::Kind down_as = StoreError::Kind::unavailable;  // the kind of failure while down

 protected:
  // The return type follows the operation, so one wrapper serves every StoreResult. While down the
  // inner store is not called, so nothing is changed.
  template <typename Operation>
  auto pass(Operation operation) -> decltype(operation()) {
    if (down) return std::unexpected(StoreError("could not connect to the database", down_as));
    return operation();
  }

  Store& inner_;
};

}  // namespace orvex::hub
