/*
 * Sends one copied entry to the nodes the base class hands to send, and takes an acknowledgement
 * only when it names the entry's service id. An accepted one is reported to the callback, then
 * counted through onNodeDone. When the request ends, onFinish decides from the done count whether
 * the publisher must repeat it.
 */
#include "dht/requests/PublishRequester.h"

#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/requests/SearchCallbacks.h"
#include "dht/directory/ServicePublisher.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "net/UDPDynamicAnnex.h"

namespace {

// Payload of an answer 20 that carries the count byte.
constexpr uint32_t kAnswerWithCount = 17;

}  // namespace

PublishRequester::PublishRequester(FlockContext& context, const Service& entry, PublishCallback* callback,
                                   int32_t maxNodes)
    : Requester(context, entry.serviceId, maxNodes), entry_(entry), callback_(callback)
{
}

void PublishRequester::send(const Node& node)
{
    i4SelfCleaningRamFile body(static_cast<int64_t>(entry_.byteSize()) + 1, 1024);
    body.write_8(flock_op::kPublish);
    if (!entry_.toWire(&body)) return;
    if (context_.replies != nullptr)
        context_.replies->sendAndExpect(body.memoryAt(0), body.size(), FlockReplyServer::kPublishTimeoutMs,
                                        node, this);
}

int PublishRequester::onMessage(Node& node, UDPMessage& message)
{
    if (message.opcode != flock_op::kPublishAnswer || !isAsked(node)) return kNotMine;
    if (!holds(node, message, Hash128::kSize)) return kNotMine;
    const int64_t start = message.stream->tell();
    Hash128 id;
    // With another id the stream is put back where it stood, so the refused message is left
    // unread.
    if (id.read(message.stream) != int64_t(Hash128::kSize) || !(id == entry_.serviceId)) {
        message.stream->seek(start);
        return kNotMine;
    }
    // The id's 16 bytes and one count byte make 17; at another length the count is reported as 0.
    const uint32_t count = message.length == kAnswerWithCount ? message.stream->read_8() : 0;
    if (callback_ != nullptr) callback_->onPublished(entry_, count, answers_);
    ++answers_;
    onNodeDone(node);  // may end and delete this requester
    return kDone;
}

void PublishRequester::onFinish()
{
    // With a maximum of 4, two acknowledgements (2 + 1 < 4) mark the entry and three do not.
    if (done() + 1 < maxNodes() && context_.publisher != nullptr) context_.publisher->markForRepublish(entry_);
}
