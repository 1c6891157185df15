// The master's loop over one request: up to twelve iterations of one
// pipeline — call the master, record its reply, take the assignments of
// members, let the user approve them when the room asks for it, run the
// members and the challengers, and report the team's results back. What
// differs with a project template (how a reply is recorded, which
// assignments may run, what the master hears back, what follows the
// members) is a MasterStrategy; the pipeline exists once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "llm/types.h"
#include "room/types.h"

namespace orv::room {

class RoomParts;
class Turn;

// The part of an iteration that depends on the project template.
class MasterStrategy {
 public:
  virtual ~MasterStrategy() = default;
  // The status of a later iteration, before the master is called.
  virtual void announceIteration(int iteration) = 0;
  // Records the master's reply: events, stored rows, the conversation and
  // the documents in it.
  virtual void recordReply(const Context& ctx, std::vector<llm::ChatMessage>& msgs,
                           const std::string& reply) = 0;
  // Drops the assignments that may not run now; notices go into msgs.
  virtual void filterAssignments(std::vector<llm::ChatMessage>& msgs, Assignments& assignments) = 0;
  // The assignments that are about to run.
  virtual void membersStarting(const Assignments& assignments) = 0;
  // What the master hears of the members' results.
  virtual std::string teamFeedback(const std::map<std::string, std::string>& results,
                                   const SharedBoard& board) = 0;
  // The strategy's own work after the members (or when none ran); whether
  // the loop goes on.
  virtual bool finish(const Context& ctx, std::vector<llm::ChatMessage>& msgs,
                      const std::string& reply, bool membersRan) = 0;
};

// The strategy of a room without a project template: documents come out of
// the master's reply itself.
std::unique_ptr<MasterStrategy> NewPlainStrategy(RoomParts& room, Turn& turn);
// The strategy of a room with a project template: phases decide which
// member runs, the system asks the master for its own files and chapters.
std::unique_ptr<MasterStrategy> NewTemplateStrategy(RoomParts& room, Turn& turn);

class MasterLoop {
 public:
  // The loop of request `turn` over `msgs` (its master conversation); the
  // strategy follows the room's template.
  MasterLoop(RoomParts& room, Turn& turn, std::vector<llm::ChatMessage>& msgs,
             std::string skillXML);
  ~MasterLoop();

  // Every iteration until one ends the request (at most twelve).
  void Run(const Context& ctx);
  // One iteration; true when the loop goes on.
  bool Iterate(const Context& ctx, int iteration);

 private:
  RoomParts& room_;
  Turn& turn_;
  std::vector<llm::ChatMessage>& msgs_;
  const std::string skillXML_;
  std::unique_ptr<MasterStrategy> strategy_;
};

}  // namespace orv::room
