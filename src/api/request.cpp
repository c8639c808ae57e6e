// The edit request envelope, read field by field from the text so that every
// message carries the line and column where reading stopped.
#include <algorithm>

#include "api/api.hpp"
#include "api/internal.hpp"

namespace vantreo::api {

using json::Error;
using json::Reader;

namespace {

// Positions carry meaning: read_field switches on the index into this array, the array form of a
// request reads its elements in this order, and read_request tests slots 0 and 4 as the required
// fields. A new or moved key has to be matched in all of those places.
constexpr std::string_view kRequestKeys[] = {"expectVersion", "source", "history", "calculation", "steps"};
// The matched position is cast straight to EditSource, so this order must equal the order of its
// enumerators. The same holds for kHistories and HistoryMode.
constexpr std::string_view kSources[] = {"host", "agent"};
constexpr std::string_view kHistories[] = {"separate", "none"};
constexpr std::string_view kCalculationKeys[] = {"nowSerial"};

std::unexpected<Error> err(Error e) { return std::unexpected(std::move(e)); }

// An explicit null succeeds with an empty optional, which keeps it distinct from a read error;
// anything else is left to read_f64.
json::Result<std::optional<double>> read_now_serial(Reader& r) {
  auto null = r.take_null();
  if (!null) return err(null.error());
  if (*null) return std::optional<double>();
  auto d = r.read_f64();
  if (!d) return err(d.error());
  return std::optional<double>(*d);
}

json::Result<std::optional<double>> read_calculation(Reader& r) {
  // Written only by the callback below, so it stays empty when the callback does not run or reads
  // a null.
  std::optional<double> now;
  auto read = read_one_field_record(r, "CalculationRequest", "nowSerial", kCalculationKeys,
                                    [&](Reader& in) -> json::Result<void> {
                                      auto v = read_now_serial(in);
                                      if (!v) return err(v.error());
                                      now = *v;
                                      return {};
                                    });
  if (!read) return err(read.error());
  return now;
}

json::Result<std::vector<EditStep>> read_edit_steps(Reader& r) {
  if (auto b = r.begin_array(json::kExpectSequence); !b) return err(b.error());
  std::vector<EditStep> steps;
  while (true) {
    auto more = r.next_element();
    if (!more) return err(more.error());
    if (!*more) break;
    auto v = r.read_value();
    if (!v) return err(v.error());
    // Each step is checked as soon as its value is read, so the first bad step ends the read and
    // later ones are not looked at.
    auto step = edit_step_from_value(*v);
    if (!step) {
      // The position points past the failing step and its separator.
      if (r.eat(',')) r.skip_ws();
      else r.eat(']');
      return err(r.relocated(step.error()));
    }
    steps.push_back(std::move(*step));
  }
  return steps;
}

// The index comes from the key lookup in the object form and from the element position in the
// array form. Index 4, the steps, falls to the default case.
json::Result<void> read_field(Reader& r, std::size_t index, EditRequest& out) {
  switch (index) {
    case 0: {
      auto s = r.read_string();
      if (!s) return err(s.error());
      out.expect_version = std::move(*s);
      return {};
    }
    case 1: {
      auto v = r.read_variant(kSources);
      if (!v) return err(v.error());
      out.source = static_cast<EditSource>(*v);
      return {};
    }
    case 2: {
      auto v = r.read_variant(kHistories);
      if (!v) return err(v.error());
      out.history = static_cast<HistoryMode>(*v);
      return {};
    }
    case 3: {
      auto v = read_calculation(r);
      if (!v) return err(v.error());
      out.now_serial = *v;
      return {};
    }
    default: {
      auto steps = read_edit_steps(r);
      if (!steps) return err(steps.error());
      out.steps = std::move(*steps);
      return {};
    }
  }
}

json::Result<EditRequest> read_request(Reader& r) {
  constexpr std::string_view kRecord = "struct EditRequest";
  auto c = r.begin_record(kRecord);
  if (!c) return err(c.error());
  EditRequest out;
  if (*c == Reader::Container::Object) {
    bool seen[std::size(kRequestKeys)] = {};
    while (true) {
      auto k = r.next_key();
      if (!k) return err(k.error());
      if (!*k) break;
      auto it = std::find(std::begin(kRequestKeys), std::end(kRequestKeys), **k);
      if (it == std::end(kRequestKeys)) return err(r.located(Error::unknown_field(**k, kRequestKeys)));
      auto i = static_cast<std::size_t>(it - std::begin(kRequestKeys));
      // The check runs before the value is read, so a repeated key cannot overwrite the first one.
      if (seen[i]) return err(r.located(Error::duplicate_field(kRequestKeys[i])));
      seen[i] = true;
      if (auto f = read_field(r, i, out); !f) return err(f.error());
    }
    if (!seen[0]) return err(r.located(Error::missing_field("expectVersion")));
    if (!seen[4]) return err(r.located(Error::missing_field("steps")));
  } else {
    std::size_t n = 0;
    for (; n < std::size(kRequestKeys); ++n) {
      auto more = r.next_element();
      if (!more) return err(more.error());
      if (!*more) break;
      if (auto f = read_field(r, n, out); !f) return err(f.error());
    }
    std::string expected = json::struct_len_expectation("EditRequest", std::size(kRequestKeys));
    // A short array is reported by the index of the first required element it lacks: an empty one
    // gives 0, for expectVersion, while one that stops after 1 to 4 elements gives 4, for steps.
    // The fields between are not required in the object form either.
    if (n < std::size(kRequestKeys)) return err(r.located(Error::invalid_length(n == 0 ? 0 : 4, expected)));
    // Reached only with all five elements read, so n is 5 here.
    if (auto e = r.end_array(n, expected); !e) return err(e.error());
  }
  if (auto f = r.finish(); !f) return err(f.error());
  return out;
}

}  // namespace

session::WorkbookError malformed(const json::Error& e) { return session::WorkbookError::invalid_request(e.display()); }

// Reading problems leave as an invalid_request session error, not as an EditFailure; no session
// state is consulted at this point.
session::Result<EditRequest> read_edit_request(std::string_view text) {
  Reader r(text);
  auto out = read_request(r);
  if (!out) return session::fail(malformed(out.error()));
  return std::move(*out);
}

}  // namespace vantreo::api
