import type { ReactNode } from 'react';
import { Modal } from '../../components/Modal';

export function GuideDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal title="使用指南" subtitle="素材库怎么用" closeLabel="关闭素材库面板" onClose={onClose}>
      <GuideStep title="创建素材库" text="创建素材库和进入素材详情页。" />
      <GuideStep title="添加素材" text="进入某个素材库后，拖入素材进行添加。" />
      <GuideStep title="分析素材" text="对添加的素材进行分析和处理。" />
    </Modal>
  );
}

function GuideStep({ title, text }: { title: string; text: ReactNode }) {
  return (
    <div className="sucai-guide-step">
      <h3>{title}</h3>
      <p>{text}</p>
    </div>
  );
}
