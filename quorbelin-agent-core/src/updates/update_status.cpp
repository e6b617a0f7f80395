/*
 * Turns an update offer into the status answer the main window reads, and writes it and the
 * installed version record as compact JSON. check_runtime_update_status reads the installed
 * Runtime's version record, awaits a fresh offer from check_for_updates, maps the offer's variant
 * to an UpdateStatus in update_status_for_offer and serialises it. The JSON members are named and
 * ordered by the record table in json_record.
 */
#include "updates/update_status.hpp"

namespace qb {

const json::Record<UpdateStatus>& json_record(const UpdateStatus*) {
  using S = UpdateStatus;
  static const json::Record<S> r{"UpdateStatus", {
      json::field("kind", &S::kind),
      json::field("current_version", &S::current_version),
      json::field("display_version", &S::display_version),
      json::field("release_notes", &S::release_notes),
      json::field("force_update", &S::force_update),
      json::field("notice", &S::notice),
      json::field("installable", &S::installable),
      json::field("download_size", &S::download_size),
      json::field("manual_download", &S::manual_download),
  }};
  return r;
}

UpdateStatus new_update_status(std::string_view kind, const RuntimeVersionRecord& installed,
                               std::string_view display_version, std::string_view release_notes,
                               bool force_update) {
  UpdateStatus s;
  s.kind = std::string(kind);
  s.current_version = installed.display_version;
  s.display_version = std::string(display_version);
  s.release_notes = std::string(release_notes);
  s.force_update = force_update;
  return s;
}

UpdateStatus update_status_for_offer(const UpdateOffer& offer, const RuntimeVersionRecord& installed) {
  // An up-to-date Runtime reports its own display version as the offered one, with no release
  // notes and no forced update.
  if (const auto* current = std::get_if<UpdateOffer::Current>(&offer.value)) {
    UpdateStatus s = new_update_status("current", installed, installed.display_version, "", false);
    s.notice = current->notice;
    return s;
  }
  if (const auto* patch = offer.patch()) {
    UpdateStatus s = new_update_status("patch", installed, patch->version, patch->release_notes, false);
    // A patch is only ever offered for manual download; installable stays false.
    s.manual_download = true;
    return s;
  }
  if (const auto* full = offer.full()) {
    UpdateStatus s = new_update_status("full", installed, full->version, full->release_notes, full->force_update);
    s.installable = !full->packages.empty();
    // Only the first package's size is reported, and a declared 0 means unknown, so packages of
    // sizes {0, 500} leave download_size absent.
    if (!full->packages.empty() && full->packages.front().size != 0) s.download_size = full->packages.front().size;
    s.manual_download = !full->links.empty();
    return s;
  }
  // Only Notice is left of the four alternatives, so this get finds it; a notice carries no
  // version to offer.
  const auto& notice = std::get<UpdateOffer::Notice>(offer.value);
  return new_update_status("notice", installed, "", notice.release_notes, false);
}

std::string serialize_update_status(const UpdateStatus& status) { return json::write_compact(status); }

std::string serialize_runtime_version(const RuntimeVersionRecord& record) {
  return json::write_compact(record);
}

Task<Result<std::string>> check_runtime_update_status(UpdateEndpoints endpoints,
                                                      std::filesystem::path runtime_root,
                                                      SummaryQueryOptions options) {
  RuntimeVersionRecord installed = installed_runtime_version(runtime_root);
  auto offer = co_await check_for_updates(std::move(endpoints), runtime_root, options);
  // A failed check passes its error on unchanged, and the installed record read above goes unused.
  if (!offer) co_return fail(std::move(offer).error());
  co_return serialize_update_status(update_status_for_offer(*offer, installed));
}

}  // namespace qb
