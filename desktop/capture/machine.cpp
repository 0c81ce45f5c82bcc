#include "desktop/capture/machine.h"

#include "desktop/capture/wsconn.h"

namespace qm::capture {

MachineCapture::MachineCapture(std::string display)
    : native_(std::move(display), SlotTable::Process().Callbacks()),
      cap_(native_, SlotTable::Process(), WebSocketDialer()) {}

errors::Expected<void> MachineCapture::Primary(const std::string& url, const task::Context& quit) {
  return cap_.Primary(url, quit);
}

std::unique_ptr<Helpers> MachineCapture::NewHelpers(logger::Logf logf) {
  return std::make_unique<Helpers>(Helpers::Options{
      .native = [this](int n, const std::string& url, const task::Context& quit) { return cap_.Helper(n, url, quit); },
      .logf = std::move(logf)});
}

}  // namespace qm::capture
