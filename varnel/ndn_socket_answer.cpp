// Ndn_socket: answering the Interests that only tell this socket something (announcements,
// resets, probes, dones). The answer is an empty Data of the Interest's name; it lets the sender
// know at once that it was heard, so a closing writer need not wait out the Interest's lifetime.
// A peer that does not expect an answer ignores it; one that gets none waits as before.
#include "varnel/ndn_socket.hpp"

void Ndn_socket::answerHeard(const ndn::Interest& interest)
{
  ndn::Data answer(interest.getName());
  static const uint8_t none = 0;
  answer.setContent(&none, 0);
  if (m_keyChain.sign(answer, m_keyChain.getDefaultSigningInfo()).ok())
    m_face.put(answer);
}
