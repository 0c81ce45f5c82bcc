#include "internal/netio/query.h"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // the URL library is compiled here, once

namespace qm::netio {

std::string QueryValue(std::string_view target, std::string_view name) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return {};
  auto params = u->params();  // decoded, "+" read as a blank
  auto it = params.find(name);
  if (it == params.end() || !(*it).has_value) return {};
  return (*it).value;
}

}  // namespace qm::netio
