#!/usr/bin/env python3
"""The event bus from Python, stored in Redis Streams.

Usage: bus_redis.py redis://127.0.0.1:6379/0

Creates a bus whose events go to Redis, ingests a few events, reads them
back page by page with a cursor, then reads only some of them with a filter.
"""

import json
import sys
import time
import uuid

from zor import Zor


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    redis_url = sys.argv[1]
    # Each run writes to streams of its own: "<prefix>:shard:<n>".
    prefix = "demo-" + uuid.uuid4().hex[:8]

    with Zor(num_shards=2, redis_url=redis_url, redis_prefix=prefix) as bus:
        print(f"bus: {bus!r} with {bus.num_shards()} shards, streams {prefix}:shard:*")

        # Ingest: a dict (serialised with json.dumps) or a JSON text as is.
        orders = [{"order": i, "status": "paid" if i % 3 else "refunded", "amount": 10 * i} for i in range(1, 8)]
        for order in orders[:-1]:
            result = bus.ingest(order)
            print(f"ingested order {order['order']} -> shard {result.shard_id}, ts {result.timestamp}")
        bus.ingest_raw(json.dumps(orders[-1]))

        # flush() hands what the bus holds to Redis; give the last batch a
        # moment to land before reading it back.
        bus.flush()
        deadline = time.monotonic() + 10
        while len(bus.poll(100)) < len(orders) and time.monotonic() < deadline:
            time.sleep(0.01)

        # Read everything back, three events per page. The cursor of one page
        # (next_id) is where the next page starts; the bus keeps no reader state.
        print("\nall events, 3 per page, in insertion order:")
        cursor, page = None, 1
        while True:
            response = bus.poll(3, cursor=cursor, ordering="insertion_ts")
            for event in response:
                print(f"  page {page}: id={event.id} shard={event.shard_id} raw={event.raw}")
            if not response.has_more:
                break
            cursor, page = response.next_id, page + 1

        # Read only the refunds: a filter is JSON text over the event's fields.
        refunds = bus.poll(100, filter='{"path": "status", "value": "refunded"}')
        print(f"\nrefunded orders: {[event.parse()['order'] for event in refunds]}")

        stats = bus.stats()
        print(f"\nstats: {stats.events_ingested} ingested, {stats.events_dropped} dropped, "
              f"{stats.batches_dispatched} batches written to Redis")
    # Leaving the with block shut the bus down.
    print(f"after the with block: {bus!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
