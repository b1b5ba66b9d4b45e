#include "index/index_rows.h"

stream_summary summarise_streams(const std::vector<index_stream_row> &streams)
{
    stream_summary s;
    for (const index_stream_row &r : streams) {
        if (r.mos && (!s.worst_mos || *r.mos < *s.worst_mos))
            s.worst_mos = r.mos;
        if (!s.max_loss || r.loss_percent > *s.max_loss)
            s.max_loss = r.loss_percent;
    }
    if (streams.empty())
        return s;
    bool answered = false;
    for (const index_stream_row &a : streams)
        for (const index_stream_row &b : streams)
            if (&a != &b && a.dst == b.src && b.dst == a.src)
                answered = true;
    s.one_way = !answered;
    return s;
}
