/*
 * melvo_mcu_bulk: the one process-wide bulk buffer of SPI request records,
 * shared by the transports that queue records, and what each of them has
 * waiting in it or lost.
 */
#include "melvo_log_print.h"
#include "melvo_mcu.h"
#include "melvo_mcu_bulk.h"
#include "melvo_mcu_frame.h"

#include <string.h>

static spi_req_bulk spi_bulk_buffer;

/* A record of size bytes that bulk cannot take is refused with its line. */
static int refuse_record(const spi_req_bulk *bulk, size_t size)
{
    if (bulk->count >= SPI_BULK_MAX_RECORDS) {
        melvo_printf("ERROR: cannot insert a new SPI request in bulk buffer - too many requests\n");
        return -1;
    }
    if ((size_t)bulk->used + size > SPI_BULK_BUFFER_SIZE) {
        melvo_printf("ERROR: cannot insert a new SPI request in bulk buffer - buffer full\n");
        return -1;
    }
    return 0;
}

int spi_req_bulk_insert(spi_req_bulk *bulk, const uint8_t *records, uint16_t size)
{
    if (bulk == NULL || records == NULL)
        return -1;

    if (refuse_record(bulk, size) != 0)
        return -1;

    memcpy(bulk->bytes + bulk->used, records, size);
    bulk->used = (uint16_t)(bulk->used + size);
    bulk->count = (uint8_t)(bulk->count + 1);
    return 0;
}

/*
 * Both transports that queue records share the buffer, and a flush by either
 * sends all of it. Each one's records waiting in the buffer are counted, and
 * when a flush fails, every transport's waiting records are counted as lost
 * for it: its next flush then fails too, instead of reporting writes that
 * never happened as done.
 */
static unsigned int bulk_queued[MCU_BULK_OWNERS];
static unsigned int bulk_lost[MCU_BULK_OWNERS];

int mcu_spi_store(const uint8_t *records, uint16_t size)
{
    if (records == NULL)
        return -1;
    return spi_req_bulk_insert(&spi_bulk_buffer, records, size);
}

void mcu_spi_bulk_clear(void)
{
    spi_bulk_buffer.used = 0;
    spi_bulk_buffer.count = 0;
    for (unsigned int i = 0; i < MCU_BULK_OWNERS; i++) {
        bulk_queued[i] = 0;
        bulk_lost[i] = 0;
    }
}

int mcu_spi_store_for(mcu_bulk_owner owner, const uint8_t *records, uint16_t size)
{
    const int ret = mcu_spi_store(records, size);
    if (ret == 0 && (unsigned int)owner < MCU_BULK_OWNERS)
        bulk_queued[owner]++;
    return ret;
}

unsigned int mcu_spi_queued_for(mcu_bulk_owner owner)
{
    return (unsigned int)owner < MCU_BULK_OWNERS ? bulk_queued[owner] : 0;
}

unsigned int mcu_spi_take_lost(mcu_bulk_owner owner)
{
    if ((unsigned int)owner >= MCU_BULK_OWNERS)
        return 0;
    const unsigned int lost = bulk_lost[owner];
    bulk_lost[owner] = 0;
    return lost;
}

int mcu_spi_flush(int fd)
{
    const int ret = mcu_spi_write(fd, spi_bulk_buffer.bytes, spi_bulk_buffer.used);

    /* Empty the buffer whatever the outcome: after a failed exchange part of
     * it may hold acknowledge bytes, which must never go out as requests. */
    spi_bulk_buffer.used = 0;
    spi_bulk_buffer.count = 0;
    for (unsigned int i = 0; i < MCU_BULK_OWNERS; i++) {
        if (ret < 0)
            bulk_lost[i] += bulk_queued[i];
        bulk_queued[i] = 0;
    }

    if (ret < 0) {
        melvo_printf("ERROR: %s: failed to write SPI requests to MCU\n", __func__);
        return -1;
    }
    return 0;
}

const spi_req_bulk *mcu_spi_bulk_buffer(void)
{
    return &spi_bulk_buffer;
}

int mcu_spi_store_refused(size_t size)
{
    return refuse_record(&spi_bulk_buffer, size);
}

unsigned int mcu_spi_bulk_room(uint16_t transfer_len)
{
    const size_t record = SPI_ACK_RECORD_HEAD + (size_t)transfer_len;
    const unsigned int by_count = SPI_BULK_MAX_RECORDS - spi_bulk_buffer.count;
    const size_t by_bytes = (SPI_BULK_BUFFER_SIZE - spi_bulk_buffer.used) / record;
    return by_bytes < by_count ? (unsigned int)by_bytes : by_count;
}
