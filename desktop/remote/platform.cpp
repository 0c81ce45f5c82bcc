#include "desktop/remote/platform.h"

namespace qm::remote {

void Deliver(Injector& state, InputBackend& backend, const std::optional<Rect>& rect, const InputEvent& ev) {
  const Rect main = rect ? Rect{} : backend.MainBounds();
  const Point cursor = ev.stay ? backend.CursorAt() : Point{};
  for (const auto& posted : state.Inject(rect, main, cursor, ev)) backend.Post(posted);
}

}  // namespace qm::remote
