// Reporting a message (with the franking proof the engine kept), a profile or a bot to
// the relay's moderators.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { toast } from '../store';
import { ErrorLine, Field, Modal, Spinner, val } from '../ui';

export type ReportTarget =
  | { kind: 'message'; chatId: string; messageId: string }
  | { kind: 'profile'; mavoId: string; name: string }
  | { kind: 'bot'; botId: string; name: string };

export function ReportDialog({ target, onClose }: { target: ReportTarget; onClose: () => void }) {
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      if (target.kind === 'message') await api.reportMessage(target.chatId, target.messageId, reason.trim());
      else if (target.kind === 'bot') await api.reportBot(target.botId, reason.trim());
      else await api.reportProfile(target.mavoId, reason.trim());
      toast('Report sent');
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title={target.kind === 'message' ? 'Report this message' : `Report ${target.name}`}
      onClose={onClose}
      footer={<>
        <button type="button" class="btn" onClick={onClose}>Cancel</button>
        <button type="button" class="btn danger" disabled={busy} onClick={() => void send()}>{busy ? <Spinner /> : null} Send report</button>
      </>}
    >
      <p class="muted small">
        {target.kind === 'message'
          ? 'The moderators receive this message as it was delivered, with the proof that its sender wrote it.'
          : target.kind === 'bot'
            ? 'The moderators receive the bot’s id and your reason.'
            : 'The moderators receive their account id and your reason.'}
      </p>
      <Field label="Reason">
        <textarea rows={3} value={reason} onInput={(e) => setReason(val(e))} maxLength={4000} placeholder="Spam, threats, …" />
      </Field>
      <ErrorLine text={error} />
    </Modal>
  );
}
