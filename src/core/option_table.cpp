// The option chain: the six groups of option words, compared in this order;
// the first match wins. Each group lives in its own file beside this one.
#include "core/options.h"

#include <vector>

const OptionRow *option_table(size_t *count) {
    static const std::vector<OptionRow> rows = [] {
        std::vector<OptionRow> all;
        for (const OptionSection *s : {&display_options, &connection_options, &password_options,
                                       &input_options, &polling_options, &misc_options}) {
            all.insert(all.end(), s->rows, s->rows + s->count);
        }
        return all;
    }();
    *count = rows.size();
    return rows.data();
}
