import { useEffect } from 'react';
import { Modal } from '../../components/Modal';
import { NOTICE_TITLE, NOTICE_VERSION } from '../../state/auth';

const SECTIONS: { title: string; paragraphs: string[]; highlight?: string }[] = [
  {
    title: '1．我们提供的内容',
    paragraphs: ['本产品提供剪辑辅助功能和预设编排，帮助您更快地完成剪辑。'],
    highlight: '本产品不包含剪映会员，也不附带任何第三方素材的使用许可。',
  },
  {
    title: '2．剪映资源怎样使用',
    paragraphs: [
      '预设只记录参数和资源引用，不包含剪映的文件。',
      '资源通过剪映、以您自己的剪映账号和权限加载；您在本地导入的内容归您所有，仅保存在本机。',
    ],
  },
  {
    title: '3．账号、会员和额外费用',
    paragraphs: ['部分剪映资源需要剪映会员或单独购买，是否可用及相关费用以剪映的规则为准。'],
  },
  {
    title: '4．商业发布前需要确认什么',
    paragraphs: ['能够加载某个资源，并不代表获得了商业使用许可。'],
    highlight: '商业发布前，请逐一核对所用素材的许可范围。',
  },
  {
    title: '5．资源变化与使用支持',
    paragraphs: [
      '支持的剪映版本为 5.9 系列及以下。',
      '剪映的调整可能导致部分预设失效；导入时出现的提示请务必查看。',
    ],
  },
  {
    title: '6．产品关系与各自责任',
    paragraphs: ['本产品是独立产品，并非剪映官方产品，双方按各自的范围承担责任。'],
  },
  {
    title: '7．反馈与说明更新',
    paragraphs: ['如有疑问或权利主张，请通过客服渠道联系我们；本须知有重要变化时，会在客户端内提示。'],
  },
];

/**
 * Reading only: closing never records the consent. The close button and
 * "关闭并返回" are the dialog's only controls, so the dialog's own Tab cycle
 * goes between the two; Escape closes it.
 */
export function NoticeDialog({ onClose }: { onClose: () => void }) {
  // The reader starts on the close button; the dialog gives the focus back
  // to its opener on close.
  useEffect(() => {
    document.querySelector<HTMLButtonElement>('.notice-dialog button[aria-label="关闭使用须知"]')?.focus();
  }, []);

  return (
    <Modal
      title={NOTICE_TITLE}
      subtitle={`版本：${NOTICE_VERSION}`}
      onClose={onClose}
      closeLabel="关闭使用须知"
      className="notice-dialog"
      actions={
        <button type="button" className="button primary" onClick={onClose}>
          关闭并返回
        </button>
      }
    >
      <p className="notice-lead">
        请在使用前了解本产品的预设使用方式、第三方会员费用及素材权限。本窗口仅供阅读，关闭窗口不会自动确认须知；请回到原页面主动勾选并确认。
      </p>
      {SECTIONS.map((section) => (
        <section key={section.title} className="notice-section">
          <h3>{section.title}</h3>
          {section.paragraphs.map((text) => (
            <p key={text}>{text}</p>
          ))}
          {section.highlight ? <p className="notice-highlight">{section.highlight}</p> : null}
        </section>
      ))}
    </Modal>
  );
}
