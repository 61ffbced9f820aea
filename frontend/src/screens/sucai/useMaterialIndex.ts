import { useState } from 'react';
import { apiRequest } from '../../api/request';
import { useBridge } from '../../bridge';
import { useNavigation } from '../../shell/navigation';
import { useNotices } from '../../state/notices';
import { useSession } from '../../state/session';
import { readStored } from '../../state/storage';
import { embeddingsToSave, indexRequestId, type EmbeddingItem } from './browser';
import { count, SELECTED_COLLECTION_KEY, type SucaiLibrary } from './model';
import type { SucaiState } from './useSucai';

/** The library page's smart index: its vectors built and saved, `closeDialog` once there is nothing left to ask. */
export function useMaterialIndex(sucai: SucaiState, library: SucaiLibrary, closeDialog: () => void) {
  const bridge = useBridge();
  const { showNotice, showSucaiMessage, showError } = useNotices();
  const session = useSession();
  const { navigate } = useNavigation();
  const [indexing, setIndexing] = useState(false);

  // The vectors of the open library (and its selected collection) through the
  // web service's embedding endpoint, stored by the client.
  const buildIndex = async () => {
    const token = session.token.trim();
    if (!token) {
      // Shown on the account page the user is sent to.
      showError('请先登录后再生成素材向量。');
      closeDialog();
      navigate('account');
      return;
    }
    setIndexing(true);
    try {
      const listed = await bridge.invoke<{ items: EmbeddingItem[] }>('list_sucai_embedding_items', {
        libraryId: library.id,
        collectionId: readStored(SELECTED_COLLECTION_KEY),
        limit: 100,
      });
      const items = listed.items ?? [];
      if (items.length === 0) {
        showNotice('没有需要向量化的素材。');
        closeDialog();
        return;
      }
      const answer = await apiRequest('/api/sucai/embeddings', {
        method: 'POST',
        token,
        body: { request_id: indexRequestId(), purpose: 'material_index', items: items.map(({ id, text }) => ({ id, text })) },
      });
      const toSave = embeddingsToSave(items, answer);
      const saved = await bridge.invoke<{ saved?: number }>('save_sucai_embeddings', toSave);
      closeDialog();
      showNotice(`已更新 ${count(saved.saved ?? toSave.items.length)} 个素材的智能索引。`);
      await sucai.refresh();
    } catch (err) {
      showSucaiMessage(err);
      void session.refreshProfile().catch(() => undefined);
    } finally {
      setIndexing(false);
    }
  };

  return { indexing, buildIndex };
}
