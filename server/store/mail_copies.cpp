// The mail-copy database: Copies.dat with the copied message files in Copies/.
#include <filesystem>

#include "common/table.h"
#include "server/store/store_impl.h"

namespace kovra {

using namespace store;

namespace fs = std::filesystem;

void DatabaseModule::Impl::MailCopyWorker() {
  if (copyWorkerBusy) return;
  copyWorkerBusy = true;
  std::deque<MailCopyRequest> requests;
  {
    std::lock_guard l(copyQueue.mu);
    if (copyQueue.items.empty()) timerKeepMailCopy->Disable();
    requests = std::exchange(copyQueue.items, {});
  }
  if (!requests.empty()) {
    Table t(MailCopyTableSchema());
    t.LoadFromFile(paths.copiesDat);
    std::vector<TMailList> rows;
    rows.reserve(t.rows.size());
    for (const auto& r : t.rows) rows.push_back(RowToMail(r));
    auto removeFile = [](const std::string& f) {
      std::error_code ec;
      if (!f.empty()) fs::remove(f, ec);
    };
    for (const auto& r : requests) {
      if (r.op == opAdd) {
        std::string name = fs::path(r.mail.filename).filename().string();
        if (!IsPlainName(name)) name.clear();
        TMailList copy = r.mail;
        copy.id = r.id;
        copy.stat = msSent;
        copy.filename = name.empty() ? std::string() : paths.copiesFolder + name;
        std::error_code ec;
        if (!name.empty() && !fs::exists(copy.filename, ec) &&
            fs::copy_file(r.mail.filename, copy.filename, ec)) {
          // The copy takes its source's mode, which an older file may widen.
          fs::permissions(copy.filename, fs::perms::owner_read | fs::perms::owner_write, ec);
        }
        // One row per mail id: a mail copied again (sent again after a
        // resend) replaces its earlier row.
        auto same = std::find_if(rows.begin(), rows.end(),
                                 [&](const TMailList& m) { return m.id == copy.id; });
        if (same != rows.end()) *same = std::move(copy);
        else rows.push_back(std::move(copy));
      } else if (r.op == opDelete) {
        if (r.id == -1) {
          for (const auto& m : rows) removeFile(m.filename);
          rows.clear();
        } else {
          auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const TMailList& m) { return m.id == r.id; });
          if (it != rows.end()) {
            removeFile(it->filename);
            rows.erase(it);
          }
        }
      }
    }
    TableWriter w(MailCopyTableSchema());
    for (const auto& m : rows) w.AddRow(MailToRow(m));
    bool saved = w.SaveToFile(paths.copiesDat);
    owner.ReportDiskWrite(DatabaseModule::DiskWrite::Copies, saved);
    if (!saved) {
      // Nothing is lost: the requests go back in front of any that came
      // meanwhile and the next tick applies them again (a copied file is
      // not copied twice).
      std::lock_guard l(copyQueue.mu);
      copyQueue.items.insert(copyQueue.items.begin(), std::make_move_iterator(requests.begin()),
                             std::make_move_iterator(requests.end()));
      timerKeepMailCopy->Enable();
    }
  }
  copyWorkerBusy = false;
}

std::string DatabaseModule::BuildMailCopyStream() const {
  Table t(MailCopyTableSchema());
  t.LoadFromFile(impl_->paths.copiesDat);
  return t.ToStream();
}

}  // namespace kovra
