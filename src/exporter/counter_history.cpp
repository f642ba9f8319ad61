#include "exporter/counter_history.h"

#include <cmath>
#include <cstring>
#include <new>

#include "tags/my_ut_hash.h"

namespace tx {

tag_list_copy::tag_list_copy(const tallix_tag* tags, size_t n_tag) {
    tallix_tag* copy = nullptr;
    if (!tallixtag_array_copy(tags, n_tag, &copy)) throw std::bad_alloc();
    list_ = {copy, n_tag};
}

tag_list_copy& tag_list_copy::operator=(tag_list_copy&& o) noexcept {
    if (this != &o) {
        tallixtag_list_free(list_.tag, list_.n_tag);
        list_ = o.list_;
        o.list_ = {nullptr, 0};
    }
    return *this;
}

tag_list_copy::~tag_list_copy() { tallixtag_list_free(list_.tag, list_.n_tag); }

bool same_tag_lists(const tallix_tag_list& a, const tallix_tag_list& b) noexcept {
    if (a.n_tag != b.n_tag) return false;
    for (size_t i = 0; i < a.n_tag; ++i) {
        const tallix_tag& x = a.tag[i];
        const tallix_tag& y = b.tag[i];
        if (x.type != y.type || std::strcmp(x.key, y.key) != 0) return false;
        switch (x.type) {
            case TAG_INTEGER:
                if (x.value_longlong != y.value_longlong) return false;
                break;
            case TAG_DOUBLE:
                if (!(x.value_double == y.value_double) &&
                    !(std::isnan(x.value_double) && std::isnan(y.value_double)))
                    return false;
                break;
            case TAG_CSTRING:
                if (std::strcmp(x.value_str, y.value_str) != 0) return false;
                break;
            default:
                return false;
        }
    }
    return true;
}

const std::string& counter_history::make_key(int cube_id, std::string_view tags_text) const {
    key_.resize(sizeof cube_id);
    std::memcpy(key_.data(), &cube_id, sizeof cube_id);
    key_.append(tags_text);
    return key_;
}

counter_history::name_value_map& counter_history::cell(int cube_id, std::string_view tags_text) {
    const std::string& key = make_key(cube_id, tags_text);
    auto it = rec_.find(std::string_view(key));
    if (it != rec_.end()) return it->second;
    return rec_.emplace(key, name_value_map{}).first->second;
}

const int64_t* counter_history::find(int cube_id, std::string_view tags_text,
                                     std::string_view metric_name) const {
    auto it = rec_.find(std::string_view(make_key(cube_id, tags_text)));
    if (it == rec_.end()) return nullptr;
    auto jt = it->second.find(metric_name);
    return jt == it->second.end() ? nullptr : &jt->second;
}

void counter_history::add(int cube_id, std::string_view tags_text, std::string_view metric_name,
                          int64_t value) {
    name_value_map& names = cell(cube_id, tags_text);
    auto it = names.find(metric_name);
    if (it != names.end()) {
        it->second = value;
    } else {
        names.emplace(std::string(metric_name), value);
    }
}

}  // namespace tx
